// response_decoder: a Gemini generateContent answer as a chat-contract
// response. Pure functions, safe from any thread.
#pragma once

#include "core/chat/response.h"
#include "core/metering/usage.h"
#include "providers/errors/provider_error.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace korvel {

// The first candidate's parts as a response: answer text and thought text
// (kept under extensions "reasoning"), function calls with the id Gemini
// gave or one minted from the part's position. A body without a first
// candidate, or whose candidate has no "parts" array, fails (Transport).
// The whole body is kept under extensions "gemini"; `usage.attempts` is 0
// and no outcome is set (the call sequence sets both).
Result<ChatResponseV1, ProviderError> decode_gemini_response(nlohmann::json body, const ParsedUsage& usage,
                                                             std::string_view model);

// "STOP" stop, "MAX_TOKENS" length, "SAFETY", "RECITATION", "BLOCKLIST" and
// "PROHIBITED_CONTENT" content_filter; exact, and unknown otherwise. Calls
// in the answer do not make it tool_calls.
FinishReasonV1 gemini_finish_reason(std::string_view reason);

// The id of a call Gemini sent without one: "gemini_call_{position}".
std::string gemini_call_id(std::uint64_t position);

} // namespace korvel
