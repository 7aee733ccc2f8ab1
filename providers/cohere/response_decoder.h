// response_decoder: a Cohere v2 chat answer as a chat-contract response.
// Pure functions, safe from any thread.
#pragma once

#include "core/chat/response.h"
#include "core/metering/usage.h"
#include "providers/errors/provider_error.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace korvel {

// An answer as a response. Only an answer without a "message" object fails
// (Transport, "Cohere response has no message"); other oddities leave
// fields absent or drop tool calls. The text is the concatenated "text" of
// the message's content elements; the model is always the request's. Usage
// comes from the transport's parse alone; `usage.attempts` is 0 (the call
// sequence sets it) and the outcome is the finish reason's. The whole body
// is kept under extensions "cohere".
Result<ChatResponseV1, ProviderError> decode_cohere_response(nlohmann::json body, const ParsedUsage& usage,
                                                             std::string_view model);

// "COMPLETE" and "STOP_SEQUENCE" stop, "MAX_TOKENS" length, "TOOL_CALL"
// tool_calls; unknown otherwise.
FinishReasonV1 cohere_finish_reason(std::string_view reason);

// The outcome a finish reason means: "error" when the generation failed
// ("ERROR", its "ERROR_..." variants, "TIMEOUT"), else "success".
std::string_view cohere_outcome(std::string_view reason);

// A contract usage from the transport's parse: reasoning tokens only when
// not 0, no detail counts.
UsageV2 cohere_usage(const ParsedUsage& parsed);

namespace cohere {
// The calls that have a string "id", "function"."name" and
// "function"."arguments"; others are dropped (arguments are not defaulted).
std::vector<ToolCallV1> decode_tool_calls(const nlohmann::json& calls);
} // namespace cohere

} // namespace korvel
