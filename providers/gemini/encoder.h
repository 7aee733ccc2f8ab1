// encoder: the Gemini generateContent body of a chat-contract request.
// Pure functions, safe from any thread. The model is not part of the body:
// the transport puts it into the request path.
#pragma once

#include "core/chat/content.h"
#include "core/chat/request.h"
#include "providers/errors/provider_error.h"

#include <nlohmann/json.hpp>
#include <string_view>

namespace korvel {

// Where the adapter keeps the provider's whole answer in `extensions`, and
// where a request's native options come from.
inline constexpr std::string_view kGeminiNativeKey = "gemini";

// The body of a validated request: system and developer text apart in
// "systemInstruction", the assistant as role "model", tool results as user
// turns naming the function of the call they answer, settings gathered in
// "generationConfig". The body starts as a copy of extensions "gemini" when
// that is an object; every key written here replaces one from there.
// Failures are InvalidRequest, before anything is sent.
Result<nlohmann::json, ProviderError> encode_gemini_request(const ChatRequestV1& request);

// Gemini parts of message content: text, inline data (base64 data URLs and
// audio) and file references. The first part that has no Gemini form fails.
Result<nlohmann::json, ProviderError> gemini_parts(const MessageContent& content);

} // namespace korvel
