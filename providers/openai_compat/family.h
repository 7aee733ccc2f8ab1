// family: the OpenAI-compatible Chat Completions family (OpenAI itself, the
// catalog's compatible providers, any base URL a host names): its
// description, the role check its transport applies to every body before
// sending, and the model constraints its adapter applies before encoding.
// Handles are named by their provider; a catalog provider's session and
// request-id header names reach the transport from the runtime factory.
#pragma once

#include "core/chat/request.h"
#include "core/result.h"
#include "providers/errors/provider_error.h"
#include "providers/family/family.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace korvel {

const Family& openai_compat_family() noexcept;

// The message roles Chat Completions accepts.
enum class OpenAiChatRole : std::uint8_t { developer, system, user, assistant, tool, function };

// Exact and case-sensitive: "user" is a role, "User" is not.
std::optional<OpenAiChatRole> parse_openai_chat_role(std::string_view role) noexcept;
std::string_view to_string(OpenAiChatRole role) noexcept;

// Accepts a body without "messages"; otherwise every message must be an
// object with a known string role, a tool message needs a non-empty
// "tool_call_id" and a function message a non-empty "name". The first
// failing message decides (InvalidRequest naming its index).
Result<Ok, ProviderError> validate_openai_chat_messages(const nlohmann::json& body);

// Kimi K3 on Moonshot accepts only temperature 1.0 (forced here) and a
// native reasoning_effort of "low", "high" or "max" (checked here; other
// types are left to the provider). Other slugs and models pass untouched.
Result<Ok, ProviderError> apply_constraints(std::string_view slug, ChatRequestV1& request);

} // namespace korvel
