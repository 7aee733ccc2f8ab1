// response_decoder: a Messages answer as a chat-contract response.
// Pure functions, safe from any thread.
#pragma once

#include "core/chat/response.h"
#include "core/chat/usage_v2.h"
#include "core/metering/usage.h"
#include "providers/errors/provider_error.h"

#include <nlohmann/json.hpp>
#include <string_view>

namespace korvel {

// "end_turn", "pause_turn", "stop_sequence": stop; "max_tokens",
// "model_context_window_exceeded": length; "tool_use": tool_calls; unknown
// otherwise.
FinishReasonV1 decode_stop_reason(std::string_view reason);

// A Messages answer as a response. Only a missing "content" array fails
// (Transport); every other oddity leaves a field absent or empty. Text blocks
// make the content, thinking blocks the extensions "reasoning" text, tool-use
// blocks the tool calls (input as compact JSON text). The whole body is kept
// under extensions "anthropic"; `usage.attempts` is 0 and no outcome is set
// (the call sequence sets both).
Result<ChatResponseV1, ProviderError> decode_anthropic_response(nlohmann::json body, const ParsedUsage& usage,
                                                                std::string_view model);

// A usage record of the transport's parse alone: the four counts, whether
// reasoning is inside the output, reasoning tokens when not 0, the provider's
// durations; attempts 0 and no outcome.
UsageV2 anthropic_usage(const ParsedUsage& parsed, UsageCompleteness completeness);

} // namespace korvel
