/*
 * Implements the typed Responses adapter. `prepare` encodes and validates a request for the
 * adapter's profile. `complete_inner` and `stream_inner` then hand the prepared request, over the
 * same transport, to the shared call sequence or the shared stream sequence. In the ChatGPT
 * profile, `complete` instead runs a stream and folds its events into one response with
 * `aggregate_responses_stream`. That function reads events in arrival order and keeps text,
 * refusal, tool calls and usage in local state until the stream ends.
 */
#include "providers/responses/adapter.h"

#include "providers/responses/encoder.h"
#include "providers/responses/response_decoder.h"
#include "providers/responses/stream_decoder.h"

#include <map>
#include <type_traits>
#include <variant>

namespace korvel {

namespace {

using Event = ChatStreamEventV1;

Task<Result<ChatResponseV1, ProviderError>>
complete_from_stream(std::shared_ptr<const Provider> transport,
                     Result<ProviderRequest, ProviderError> prepared) {
  // Read before `prepared` is moved on the next line, so the aggregate can fall back to the
  // requested model when the start event names none; empty when preparation failed.
  std::string model = prepared ? prepared->model : std::string();
  // A preparation error stays inside `prepared` and is handed to `stream_sequence` as it is; any
  // error the sequence returns is passed up without aggregating.
  auto events = co_await stream_sequence(std::move(transport), std::move(prepared), decode_responses_stream);
  if (!events) co_return unexpected(std::move(events).error());
  co_return co_await aggregate_responses_stream(std::move(*events), std::move(model));
}

} // namespace

Result<ProviderRequest, ProviderError>
TypedOpenAiResponses::prepare(const ChatRequestV1& request, HeaderMap wire_headers,
                              std::optional<AttemptContext> attempt) const {
  // The encoder validates the request first.
  auto body = encode_responses_request_for_profile(request, chatgpt_profile_);
  if (!body) return unexpected(std::move(body).error());
  // Wraps the encoded body with the request, headers and attempt into the ProviderRequest that
  // both the call path and the stream path send.
  return provider_request_observed(request, std::move(*body), std::move(wire_headers), std::move(attempt));
}

Task<Result<ChatResponseV1, ProviderError>>
TypedOpenAiResponses::complete_inner(ChatRequestV1 request, HeaderMap wire_headers,
                                     std::optional<AttemptContext> attempt) const {
  // Preparation runs before the profile check, so both branches send a body encoded for this
  // adapter's profile.
  auto prepared = prepare(request, std::move(wire_headers), std::move(attempt));
  // This branch never reads `include_native_response`; the aggregate writes its own marker under
  // the native key instead.
  if (chatgpt_profile_) return complete_from_stream(transport_, std::move(prepared));
  // The outcome stays the one the answer's status gave.
  return complete_sequence(transport_, std::move(prepared), request.include_native_response,
                           ResponseSteps{kResponsesNativeKey, decode_responses_response, false});
}

Task<Result<EventStream, ProviderError>>
TypedOpenAiResponses::stream_inner(ChatRequestV1 request, HeaderMap wire_headers,
                                   std::optional<AttemptContext> attempt) const {
  // Streaming takes the same path in both profiles, with any preparation error carried inside the
  // prepared result.
  return stream_sequence(transport_, prepare(request, std::move(wire_headers), std::move(attempt)),
                         decode_responses_stream);
}

Task<Result<ChatResponseV1, ProviderError>> aggregate_responses_stream(EventStream events,
                                                                       std::string model) {
  ChatResponseV1 response;
  std::optional<std::string> started_model;
  std::string text, refusal;
  std::map<std::uint32_t, ToolCallV1> calls;
  UsageV2 usage;
  // These starting values survive when no Usage event arrives, which is how the answer reports
  // usage as unavailable with zero attempts.
  usage.completeness = UsageCompleteness::unavailable;
  usage.attempts = 0;
  // Runs until `next()` yields no item; an error item returns at once and drops everything
  // gathered so far.
  while (std::optional<ChatStreamItem> item = co_await events->next()) {
    if (!*item) co_return unexpected(std::move(*item).error());
    // A lambda cannot `co_return` from the coroutine, so an Error event is recorded here and
    // returned after the visit.
    std::optional<ProviderError> failed;
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, Event::ResponseStart>) {
            // A later ResponseStart replaces the id and model of an earlier one.
            response.id = std::move(e.id);
            started_model = std::move(e.model);
          } else if constexpr (std::is_same_v<E, Event::TextDelta>) {
            text += e.delta;
          } else if constexpr (std::is_same_v<E, Event::RefusalDelta>) {
            refusal += e.delta;
          } else if constexpr (std::is_same_v<E, Event::ToolCallStart>) {
            // Calls are keyed by index, so a repeated start for the same index resets that call's
            // arguments. The map also orders the output by index, not by arrival: starts for index
            // 2 and then index 0 come out as 0, then 2.
            calls[e.index] = ToolCallV1{std::move(e.id), std::move(e.name), {}, {}};
          } else if constexpr (std::is_same_v<E, Event::ToolCallArgumentsDelta>) {
            // An arguments delta for an index that never had a start is dropped.
            if (auto call = calls.find(e.index); call != calls.end()) call->second.arguments += e.delta;
          } else if constexpr (std::is_same_v<E, Event::Usage>) {
            // Each Usage event replaces the previous one, so the last one wins; the same holds for
            // Finish below.
            usage = std::move(e.usage);
          } else if constexpr (std::is_same_v<E, Event::Finish>) {
            response.finish_reason = e.reason;
          } else if constexpr (std::is_same_v<E, Event::Error>) {
            failed = ProviderError::transport(std::move(e.error.message));
          }
        },
        (*item)->value);
    if (failed) co_return unexpected(std::move(*failed));
  }
  // A model from the start event wins even when it is an empty string; the requested model is used
  // only when no start event set one.
  response.model = started_model ? std::move(*started_model) : std::move(model);
  // Empty text leaves `content` unset, so an answer made only of tool calls or a refusal has no
  // content.
  if (!text.empty()) response.output.content = MessageContent{std::move(text)};
  if (!refusal.empty()) response.output.refusal = std::move(refusal);
  for (auto& [index, call] : calls)
    response.output.tool_calls.push_back(std::move(call));
  response.usage = std::move(usage);
  // Marks the answer as built from a stream, whatever include_native_response says.
  response.extensions.emplace(std::string(kResponsesNativeKey),
                              nlohmann::json{{"transport", "chatgpt_codex_stream_aggregate"}});
  co_return response;
}

} // namespace korvel
