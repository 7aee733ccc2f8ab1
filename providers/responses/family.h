// family: the OpenAI Responses family, in its two profiles: the plain API,
// and the ChatGPT/Codex backend that speaks it (the ChatGPT profile). That
// backend serves streams only: its transport refuses `complete` rather than
// send a call the backend would reject, and its adapter serves `complete`
// by aggregating a stream. Handles are named by their provider.
#pragma once

#include "core/chat/response.h"
#include "core/result.h"
#include "providers/errors/provider_error.h"
#include "providers/family/family.h"
#include "providers/typed/chat_provider.h"

#include <nlohmann/json.hpp>
#include <string>

namespace korvel {

const Family& responses_family() noexcept;

// A body must be an object whose "input" is a string or an array
// (InvalidRequest otherwise).
Result<Ok, ProviderError> validate_responses_body(const nlohmann::json& body);

// One response from a whole event stream: its text, refusal and tool calls
// (by index) joined, the last usage and finish reason, the id and model of
// its start (the request's `model` when it has none), and extensions
// marking the answer as aggregated. The first error item, or an error
// event, ends the call with that error; partial output is discarded.
// Usage stays all zero and "unavailable" when the stream reported none.
Task<Result<ChatResponseV1, ProviderError>> aggregate_responses_stream(EventStream events, std::string model);

} // namespace korvel
