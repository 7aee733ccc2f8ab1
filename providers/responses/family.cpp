/*
 * Describes the Responses transport family as one constant Family table: config words, endpoint
 * path, credential and streaming rules, usage parsers, the send check, and encoders and decoders
 * for both profiles. `responses_family` returns that single static instance. `check_send` runs on
 * every send: it first refuses a non-streaming send in the ChatGPT profile, then checks the body's
 * shape. `complete_from_stream` serves the ChatGPT profile's complete by running a stream and
 * folding it into one response with `aggregate_responses_stream`.
 */
#include "providers/responses/family.h"

#include "providers/responses/encoder.h"
#include "providers/responses/response_decoder.h"
#include "providers/responses/stream_decoder.h"

#include <map>
#include <type_traits>
#include <variant>

namespace korvel {

namespace {

using Event = ChatStreamEventV1;

// The ChatGPT profile's complete: its backend answers only streams.
Task<Result<ChatResponseV1, ProviderError>>
complete_from_stream(std::shared_ptr<const Provider> transport,
                     Result<ProviderRequest, ProviderError> prepared) {
  // Taken before `prepared` is moved; empty when preparation failed, in which case
  // `stream_sequence` receives that error.
  std::string model = prepared ? prepared->model : std::string();
  auto events = co_await stream_sequence(std::move(transport), std::move(prepared), decode_responses_stream);
  if (!events) co_return unexpected(std::move(events).error());
  co_return co_await aggregate_responses_stream(std::move(*events), std::move(model));
}

Result<Ok, ProviderError> check_send(const ProviderRequest& request, bool stream, bool chatgpt_profile) {
  // The streaming check comes first, so a non-stream ChatGPT send fails with this message even
  // when its body is also malformed.
  if (!stream && chatgpt_profile)
    return unexpected(ProviderError::invalid_request(
        "ChatGPT Codex Responses is streaming-only; use the typed runtime which aggregates its stream"));
  return validate_responses_body(request.body);
}

// Only the second word turns on the ChatGPT profile; the first leaves the field at its default.
constexpr ConfigWord kWords[] = {{"openai_responses"},
                                 {.word = "chatgpt_responses", .chatgpt_profile = true}};

// The two encode lambdas differ only in the profile flag they pass to the encoder.
constexpr Family kFamily{
    .slug = "responses",
    .display_name = "Responses",
    .kind = TransportFamily::OpenAiResponses,
    .named_by_handle = true,
    .config_words = kWords,
    .path = "/responses",
    .credential = CredentialRule::bearer_unless_empty,
    .stream_switch = StreamSwitch::body_flag,
    .parse_usage = parse_openai_responses_usage,
    .sniff_usage = openai_responses::sniff_responses_usage_line,
    .check_send = check_send,
    .native_key = kResponsesNativeKey,
    .encode =
        [](const ChatRequestV1& request) { return encode_responses_request_for_profile(request, false); },
    .encode_chatgpt =
        [](const ChatRequestV1& request) { return encode_responses_request_for_profile(request, true); },
    .decode_response = decode_responses_response,
    // The outcome stays the one the answer's status gave.
    .success_outcome = false,
    .decode_stream = decode_responses_stream,
    .complete_chatgpt = complete_from_stream,
};

} // namespace

// A reference to the static table, valid for the life of the program.
const Family& responses_family() noexcept { return kFamily; }

Result<Ok, ProviderError> validate_responses_body(const nlohmann::json& body) {
  if (!body.is_object())
    return unexpected(ProviderError::invalid_request("Responses request must be a JSON object"));
  auto input = body.find("input");
  // Only the container type is checked, so an empty string or empty array passes.
  if (input == body.end() || !(input->is_string() || input->is_array()))
    return unexpected(ProviderError::invalid_request("Responses request requires string or array input"));
  return Ok{};
}

Task<Result<ChatResponseV1, ProviderError>> aggregate_responses_stream(EventStream events,
                                                                       std::string model) {
  ChatResponseV1 response;
  std::optional<std::string> started_model;
  std::string text, refusal;
  std::map<std::uint32_t, ToolCallV1> calls;
  UsageV2 usage;
  usage.completeness = UsageCompleteness::unavailable;
  usage.attempts = 0;
  // Each item is a result; the first error item returns immediately, and everything gathered so
  // far is discarded.
  while (std::optional<ChatStreamItem> item = co_await events->next()) {
    if (!*item) co_return unexpected(std::move(*item).error());
    // Filled by an Error event inside the visitor, which cannot `co_return`, and returned after
    // the visit.
    std::optional<ProviderError> failed;
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, Event::ResponseStart>) {
            response.id = std::move(e.id);
            started_model = std::move(e.model);
          } else if constexpr (std::is_same_v<E, Event::TextDelta>) {
            text += e.delta;
          } else if constexpr (std::is_same_v<E, Event::RefusalDelta>) {
            refusal += e.delta;
          } else if constexpr (std::is_same_v<E, Event::ToolCallStart>) {
            // A repeated start for the same index resets that call; the map gives index order, so
            // starts for 3 and then 1 come out as 1, then 3.
            calls[e.index] = ToolCallV1{std::move(e.id), std::move(e.name), {}, {}};
          } else if constexpr (std::is_same_v<E, Event::ToolCallArgumentsDelta>) {
            // Argument deltas for an index with no start are ignored.
            if (auto call = calls.find(e.index); call != calls.end()) call->second.arguments += e.delta;
          } else if constexpr (std::is_same_v<E, Event::Usage>) {
            // Last Usage wins; without one, the unavailable, zero-attempt defaults set above
            // remain.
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
  // A start event's model wins even when it is empty.
  response.model = started_model ? std::move(*started_model) : std::move(model);
  // Content stays unset when no text arrived, which leaves a refusal-only or tool-only answer
  // without content.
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
