// encoder: the Anthropic Messages request body of a chat-contract request.
// Pure functions, safe from any thread.
#pragma once

#include "core/chat/content.h"
#include "core/chat/request.h"
#include "providers/errors/provider_error.h"

#include <nlohmann/json.hpp>
#include <string_view>

namespace korvel {

// Where the adapter keeps the provider's whole answer in `extensions`, and
// where a request's native options (prompt-cache markers among them) come from.
inline constexpr std::string_view kAnthropicNativeKey = "anthropic";

// The Messages body of a validated request. System and developer messages
// become system blocks beside the conversation, tool results become user
// turns, tool-call arguments are sent parsed. The body starts as a copy of
// extensions "anthropic" when that is an object; its "system" and "tools"
// arrays lend their "cache_control" markers to the blocks and tools the
// request defines. Every failure is InvalidRequest and nothing is sent.
Result<nlohmann::json, ProviderError> encode_anthropic_request(const ChatRequestV1& request);

// Content as Messages content blocks: text, and images as base64 (from a
// data URL) or URL sources. Audio and file parts are refused.
Result<nlohmann::json, ProviderError> anthropic_content(const MessageContent& content);

} // namespace korvel
