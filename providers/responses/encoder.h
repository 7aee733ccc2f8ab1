// encoder: the Responses request body of a chat-contract request, in the
// plain profile or the ChatGPT profile (system and developer text moved to
// "instructions", no server-side storage, always a stream). Pure functions,
// safe from any thread. Every error is InvalidRequest; nothing is sent.
#pragma once

#include "core/chat/message.h"
#include "core/chat/request.h"
#include "providers/errors/provider_error.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Where the adapter keeps the provider's whole answer in `extensions`, and
// where a request's native options come from.
inline constexpr std::string_view kResponsesNativeKey = "openai_responses";

// The body of a request. It starts as a copy of extensions
// "openai_responses" when that is an object, so native options pass
// through; keys the request sets replace theirs, and a native
// "input_items" array is appended to the encoded messages. Chat Completions'
// `stop` and `seed` have no Responses form and are refused.
Result<nlohmann::json, ProviderError> encode_responses_request_for_profile(const ChatRequestV1& request,
                                                                           bool chatgpt);

// The input items of one message (zero or more).
Result<std::vector<nlohmann::json>, ProviderError> encode_input_message(const ChatMessageV1& message);
// {"type": "message", "role": role, "content": [...]}, the content as
// output items (`output`, assistant history) or input items.
Result<nlohmann::json, ProviderError> response_message(std::string_view role, const MessageContent& content,
                                                       bool output);
Result<nlohmann::json, ProviderError> encode_response_content_part(const ContentPart& part, bool output);
// Modes as strings; a named tool as {"type": "function", "name": ...}.
nlohmann::json encode_tool_choice(const ToolChoiceV1& choice);
// The developer and system texts joined by a blank line; nothing when that
// is blank. Only text can become instructions.
Result<std::optional<std::string>, ProviderError>
codex_instructions(const std::vector<ChatMessageV1>& messages);

} // namespace korvel
