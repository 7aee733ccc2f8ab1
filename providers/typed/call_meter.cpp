/*
 * Meters one typed call. The constructor takes the request's model, its text bytes and the start
 * time. observe() folds each stream event into the latest usage, the response model, the output
 * bytes and the time of first output, and the end methods turn that state into a CallUsage.
 * without_usage() stamps the measured duration and first-output time, estimated() adds
 * byte-derived token floors on top of it, and interrupted() chooses between reported usage, the
 * floor and nothing.
 */
#include "providers/typed/call_meter.h"

#include "providers/errors/typed_error.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace korvel {

namespace {

std::uint64_t content_bytes(const MessageContent& content) {
  // Plain text counts whole; otherwise the content holds parts, and only text parts add bytes.
  if (const auto* text = std::get_if<MessageContent::Text>(&content.value)) return text->size();
  std::uint64_t n = 0;
  for (const ContentPart& part : std::get<MessageContent::Parts>(content.value))
    if (const auto* t = std::get_if<ContentPart::Text>(&part.value)) n += t->text.size();
  return n;
}

std::optional<std::string> request_id_of(const ProviderError& error) {
  return as_typed(error, std::nullopt).request_id;
}

} // namespace

std::uint64_t request_text_bytes(const ChatRequestV1& request) {
  std::uint64_t n = 0;
  for (const ChatMessageV1& message : request.messages) {
    std::visit(
        [&n](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          // Assistant messages may lack content but add tool-call arguments and refusal text;
          // every other message kind counts only its content.
          if constexpr (std::is_same_v<M, ChatMessageV1::Assistant>) {
            if (m.content) n += content_bytes(*m.content);
            for (const ToolCallV1& call : m.tool_calls)
              n += call.arguments.size();
            if (m.refusal) n += m.refusal->size();
          } else {
            n += content_bytes(m.content);
          }
        },
        message.value);
  }
  return n;
}

CallMeter::CallMeter(const ChatRequestV1& request)
    : model_(request.model), input_bytes_(request_text_bytes(request)),
      started_(std::chrono::steady_clock::now()) {}

CallUsage CallMeter::completed(const ChatResponseV1& response) const {
  // A response that names no model falls back to the request's model.
  return call_usage_of(response.model.empty() ? model_ : response.model, response.usage);
}

std::uint64_t CallMeter::elapsed_ms() const {
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  // Clamped at zero so the unsigned count never wraps.
  return static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
}

CallUsage CallMeter::without_usage(std::string outcome, std::optional<std::string> request_id) const {
  CallUsage c;
  c.model = model_;
  c.facts.completeness = UsageCompleteness::unavailable;
  c.facts.outcome = std::move(outcome);
  c.facts.upstream_request_id = std::move(request_id);
  c.usage.duration_ms = elapsed_ms();
  c.facts.duration_source = LatencySource::boundary;
  // Only a meter that observed an output event has a first-output time; otherwise the usage
  // carries the duration alone.
  if (first_output_ms_) {
    c.usage.time_to_first_token_ms = first_output_ms_;
    c.facts.time_to_first_token_source = LatencySource::boundary;
  }
  return c;
}

CallUsage CallMeter::failed(const ProviderError& error) const {
  return without_usage("error", request_id_of(error));
}

CallUsage CallMeter::cancelled() const { return without_usage("cancelled", std::nullopt); }

void CallMeter::observe(const ChatStreamEventV1& event) {
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ChatStreamEventV1::ResponseStart>) {
          // An empty model in the start event leaves the request's model in use.
          if (!e.model.empty()) response_model_ = e.model;
        } else if constexpr (std::is_same_v<E, ChatStreamEventV1::Usage>) {
          // Each usage event replaces the one before, so the ends see only the latest; a partial
          // usage followed by a final one leaves the final.
          last_usage_ = e.usage;
        } else if constexpr (std::is_same_v<E, ChatStreamEventV1::TextDelta> ||
                             std::is_same_v<E, ChatStreamEventV1::ReasoningDelta> ||
                             std::is_same_v<E, ChatStreamEventV1::RefusalDelta> ||
                             std::is_same_v<E, ChatStreamEventV1::ToolCallArgumentsDelta>) {
          // Delta bytes feed the output estimate; for example, 10 bytes of text deltas estimate to
          // 3 tokens.
          output_bytes_ += e.delta.size();
          if (!first_output_ms_) first_output_ms_ = elapsed_ms();
        } else if constexpr (std::is_same_v<E, ChatStreamEventV1::ToolCallStart>) {
          // A tool call start carries no delta bytes but still marks the first output.
          if (!first_output_ms_) first_output_ms_ = elapsed_ms();
        }
      },
      event.value);
}

CallUsage CallMeter::estimated(std::string outcome, std::optional<std::string> request_id) const {
  CallUsage c = without_usage(std::move(outcome), std::move(request_id));
  // The model named at the stream's start wins over the request's when one came.
  if (response_model_) c.model = *response_model_;
  c.usage.tokens_in = estimated_tokens(input_bytes_);
  c.usage.tokens_out = estimated_tokens(output_bytes_);
  c.facts.completeness = UsageCompleteness::partial;
  c.facts.basis = UsageBasis::estimated;
  return c;
}

CallUsage CallMeter::stream_ended() const {
  // Reported usage takes precedence over any estimate.
  if (last_usage_) return call_usage_of(response_model_.value_or(model_), *last_usage_);
  // Some servers never send usage in streams: a byte-derived floor, marked
  // as such, rather than a silent zero.
  return estimated("success", std::nullopt);
}

CallUsage CallMeter::interrupted(std::string outcome, std::optional<std::string> request_id) const {
  if (!last_usage_) {
    // Output delivered and then cut off before its usage was billed, be it
    // by the upstream or by a host that stopped reading just short of the
    // final usage: the floor, never a free answer.
    if (first_output_ms_) return estimated(std::move(outcome), std::move(request_id));
    return without_usage(std::move(outcome), std::move(request_id));
  }
  CallUsage c = call_usage_of(response_model_.value_or(model_), *last_usage_);
  // Usage that came before the cut is kept but marked partial, and the error's request id is set
  // only when the error gave one.
  c.facts.completeness = UsageCompleteness::partial;
  c.facts.outcome = std::move(outcome);
  if (request_id) c.facts.upstream_request_id = std::move(request_id);
  return c;
}

CallUsage CallMeter::stream_failed(const ProviderError& error) const {
  return interrupted("error", request_id_of(error));
}

CallUsage CallMeter::stream_dropped() const { return interrupted("cancelled", std::nullopt); }

} // namespace korvel
