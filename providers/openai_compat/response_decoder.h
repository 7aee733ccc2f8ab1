// response_decoder: a Chat Completions answer as a chat-contract response.
// Pure functions, safe from any thread.
#pragma once

#include "core/chat/response.h"
#include "core/metering/usage.h"
#include "providers/errors/provider_error.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace korvel {

// A completion answer as a response. Only a missing "choices[0].message"
// object fails (Transport); every other oddity leaves a field absent. The
// whole body is kept under extensions "openai"; `usage.attempts` is 0 and no
// outcome is set (the call sequence sets both).
Result<ChatResponseV1, ProviderError> decode_openai_response(nlohmann::json body, const ParsedUsage& usage,
                                                             std::string_view model);

// Usage from the transport's parse plus the detail counts of
// `value`."usage" (audio, reasoning and prediction tokens, each taken only
// when a non-negative integer).
UsageV2 usage_v2_from_openai(const nlohmann::json& value, const ParsedUsage& parsed,
                             UsageCompleteness completeness);

// A tool call needs a string "id" and "function"."name"; arguments default
// to empty text.
std::optional<ToolCallV1> decode_tool_call(const nlohmann::json& value);

// "stop", "length", "tool_calls", "content_filter", "function_call"; unknown otherwise.
FinishReasonV1 openai_finish_reason(std::string_view reason);

} // namespace korvel
