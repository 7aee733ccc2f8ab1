// encoder: the Ollama chat body of a chat-contract request. Sampling
// settings go into a nested "options" object, images travel beside the
// message text as base64 strings, and tool call arguments as JSON values.
// Pure functions, safe from any thread.
#pragma once

#include "core/chat/message.h"
#include "core/chat/request.h"
#include "providers/errors/provider_error.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel {

// Where the adapter keeps the server's whole answer in `extensions`, and
// where a request's native options come from.
inline constexpr std::string_view kOllamaNativeKey = "ollama";

// The chat body of a validated request. The body starts as a copy of
// extensions "ollama" when that is an object; its "options" object (when it
// is one) is the base the request's temperature, token cap and stop
// sequences are set over. tool_choice, seed, reasoning_effort, thinking and
// metadata have no Ollama form and are not sent. InvalidRequest for what
// Ollama cannot carry (function-role messages, audio and file parts) and
// for tool call arguments that are not JSON.
Result<nlohmann::json, ProviderError> encode_ollama_request(const ChatRequestV1& request);

// The pieces, named as every family names them, in the family's namespace.
namespace ollama {

Result<nlohmann::json, ProviderError> encode_message(const ChatMessageV1& message);

// {"role": role, "content": text}, plus "images" when there are any.
nlohmann::json message_value(std::string_view role, std::string text, std::vector<std::string> images);

// The text parts concatenated without separator, and one image string per
// image part: the base64 payload of a data URL (what follows its first
// ";base64,"), any other URL unchanged.
Result<std::pair<std::string, std::vector<std::string>>, ProviderError>
content_and_images(const MessageContent& content);

} // namespace ollama

} // namespace korvel
