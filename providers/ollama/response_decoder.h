// response_decoder: an Ollama chat answer as a chat-contract response.
// Ollama answers carry no response id (their "created_at" stamp stands in)
// and no tool call ids (minted ones stand in). Pure functions, safe from
// any thread.
#pragma once

#include "core/chat/response.h"
#include "core/metering/usage.h"
#include "providers/errors/provider_error.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace korvel {

// An answer as a response. Only a missing "message" object fails
// (Transport); every other oddity leaves a field absent or drops a tool
// call. The whole body is kept under extensions "ollama"; `usage.attempts`
// is 0 and no outcome is set (the call sequence sets both).
Result<ChatResponseV1, ProviderError> decode_ollama_response(nlohmann::json body, const ParsedUsage& usage,
                                                             std::string_view model);

// The calls of a "tool_calls" array. An element needs a "function" with a
// string "name" (else it is dropped); its "id" when a string, else
// "ollama_call_{n}" with n = `first_position` + the element's position in
// the array; its "arguments" value as compact JSON text ("null" when
// missing).
namespace ollama {
std::vector<ToolCallV1> decode_tool_calls(const nlohmann::json& array, std::size_t first_position = 0);
}

// The server's own usage as a response's or a stream's usage: the transport's
// counts, reasoning tokens only when not 0; attempts 0 and no outcome.
UsageV2 usage_v2_from_ollama(const ParsedUsage& parsed);

// A complete answer's "done_reason": "stop", "length"; unknown otherwise.
FinishReasonV1 ollama_finish_reason(std::string_view reason);

} // namespace korvel
