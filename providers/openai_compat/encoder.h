// encoder: the Chat Completions request body of a chat-contract request.
// Pure functions, safe from any thread; other families that speak parts of
// this format (content parts, tool calls) reuse the pieces.
#pragma once

#include "core/chat/message.h"
#include "core/chat/request.h"
#include "providers/errors/provider_error.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// Where the adapter keeps the provider's whole answer in `extensions`, and
// where a request's native options come from.
inline constexpr std::string_view kOpenAiNativeKey = "openai";

// The Chat Completions body of a validated request. The body starts as a
// copy of extensions "openai" when that is an object, so native options
// pass through; every key the request sets itself replaces one from there.
Result<nlohmann::json, ProviderError> encode_openai_request(const ChatRequestV1& request);

nlohmann::json encode_message(const ChatMessageV1& message);
// {"role": role, "content": content}, plus "name" when given.
nlohmann::json message_with_content(std::string_view role, const MessageContent& content,
                                    const std::optional<std::string>& name);
nlohmann::json encode_content_part(const ContentPart& part);
nlohmann::json encode_tool_call(const ToolCallV1& call);

} // namespace korvel
