// response_decoder: a Responses answer as a chat-contract response, and the
// pieces the stream decoder shares with it (finish reason and usage from a
// response object). Pure functions, safe from any thread.
#pragma once

#include "core/chat/response.h"
#include "core/metering/usage.h"
#include "providers/errors/provider_error.h"

#include <nlohmann/json.hpp>
#include <string_view>

namespace korvel {

// An answer as a response: the text and refusal of its message items, its
// function calls (each keeping its whole item under extensions
// "openai_responses"), the finish reason and usage from its status. Only a
// missing "output" array fails (Transport). The whole body is kept under
// extensions "openai_responses"; `usage.attempts` is 0 (the call sequence
// sets it) and the outcome is the status's.
Result<ChatResponseV1, ProviderError> decode_responses_response(nlohmann::json body, const ParsedUsage& usage,
                                                                std::string_view model);

// Tool calls win; then "completed" is stop, and "incomplete" maps its
// reason (max_output_tokens: length, content_filter); anything else unknown.
FinishReasonV1 response_finish_reason(const nlohmann::json& response, bool has_tool_calls);

// Usage from the transport's parse plus the reasoning count of `response`
// and the outcome of its status ("completed": success, "failed": error,
// "incomplete": incomplete, otherwise unknown). Final, attempts 0.
UsageV2 usage_v2(const nlohmann::json& response, const ParsedUsage& parsed);

// The two rules above on the strings they read (empty when missing), for
// the stream decoder, which reads them from a parsed event.
FinishReasonV1 finish_reason_of(bool has_tool_calls, std::string_view status,
                                std::string_view incomplete_reason);
std::string_view outcome_of(std::string_view status);

} // namespace korvel
