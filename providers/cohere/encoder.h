// encoder: the Cohere v2 chat body of a chat-contract request. Pure
// functions, safe from any thread.
#pragma once

#include "core/chat/message.h"
#include "core/chat/request.h"
#include "providers/errors/provider_error.h"

#include <nlohmann/json.hpp>
#include <string_view>

namespace korvel {

// Where the adapter keeps Cohere's whole answer in `extensions`, and where
// a request's native options come from.
inline constexpr std::string_view kCohereNativeKey = "cohere";

// The v2 chat body of a validated request. The body starts as a copy of
// extensions "cohere" when that is an object, so native options (documents,
// safety_mode, k, p, ...) pass through; every key the request sets itself
// replaces one from there. `metadata`, `reasoning_effort` and `thinking`
// are not sent. Fails (InvalidRequest) on validation, a function-role
// message, or an audio or file part.
Result<nlohmann::json, ProviderError> encode_cohere_request(const ChatRequestV1& request);

namespace cohere {
// One message; no role carries a name. System and developer messages both
// become "system"; an assistant's refusal travels as one more text part.
Result<nlohmann::json, ProviderError> encode_message(const ChatMessageV1& message);
} // namespace cohere

// Content as Cohere takes it: always an array of parts (text becomes one
// text part).
Result<nlohmann::json, ProviderError> cohere_content(const MessageContent& content);

} // namespace korvel
