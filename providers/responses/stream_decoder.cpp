/*
 * Turns the chunks of an OpenAI Responses server-sent-event stream into chat stream events. The
 * LineEventDecoder base calls on_line for each line, after_chunk after each chunk and on_end when
 * input ends. Each data line holding JSON is dispatched on its "type": text, refusal and reasoning
 * deltas become delta events, and function-call items open, feed and close tool calls by output
 * index. A terminal event reports usage and a Finish. Across calls the decoder keeps the usage the
 * transport sniffed, the outcome of the last terminal event, and whether a Finish was sent.
 */
#include "providers/responses/stream_decoder.h"

#include "providers/decoding/event_fields.h"
#include "providers/decoding/line_event_decoder.h"
#include "providers/decoding/stream_error.h"
#include "providers/decoding/usage_build.h"
#include "providers/responses/response_decoder.h"

#include <set>

namespace korvel {

namespace {

using Event = ChatStreamEventV1;
using simdjson::dom::element;

constexpr std::string_view kStreamError = "OpenAI Responses stream error";

class ResponsesStreamDecoder final : public LineEventDecoder {
public:
  ResponsesStreamDecoder(ProviderStream chunks, std::string model)
      : LineEventDecoder(std::move(chunks), std::move(model)) {}

private:
  void on_line(std::string_view line) override {
    // A line for which sse_data_json gives nothing is skipped.
    if (auto event = sse_data_json(line)) on_event(*event);
  }

  // Usage the transport sniffed waits for the end of the input, so that it
  // is reported only when no event carried it, with the outcome of the
  // terminal event that was seen, if any.
  void after_chunk(const StreamChunk& chunk) override {
    if (chunk.usage) sniffed_ = chunk.usage;
  }

  void on_end() override {
    // Sniffed usage is only a fallback: once a terminal event has emitted usage, it is not
    // reported again.
    if (sniffed_ && !usage_emitted()) {
      UsageV2 usage = usage_from_parsed(*sniffed_, UsageCompleteness::final);
      // Only a nonzero sniffed reasoning count replaces what usage_from_parsed set.
      if (sniffed_->reasoning_tokens != 0) usage.reasoning_tokens = sniffed_->reasoning_tokens;
      // A stream cut short never said how it went.
      emit_usage(std::move(usage), terminal_outcome_.value_or("unknown"));
    }
    // A stream that ends with no terminal event still gets a Finish, with reason unknown.
    if (!finished_) emit(Event::Finish{FinishReasonV1::unknown});
  }

  void on_event(element e) {
    // An "error" event, or any event holding an error (an object or a
    // string), ends the stream; a failed response ("response.failed") is a
    // terminal event of its own, with the outcome "error".
    if (std::optional<std::string> failure = reported_failure(e, kStreamError)) {
      fail(ProviderError::transport(std::move(*failure)));
      return;
    }
    std::string_view type = string_of(field(e, "type")).value_or(std::string_view());
    if (!started() && (type == "response.output_text.delta" || type == "response.refusal.delta" ||
                       type == "response.function_call_arguments.delta"))
      start(std::nullopt, std::nullopt);

    if (type == "response.created") {
      std::optional<element> r = field(e, "response");
      std::optional<std::string_view> id = r ? string_of(field(*r, "id")) : std::nullopt;
      start(id, r ? string_of(field(*r, "model")) : std::nullopt);
    } else if (type == "response.output_text.delta") {
      if (auto delta = string_of(field(e, "delta"))) emit(Event::TextDelta{std::string(*delta)});
    } else if (type == "response.refusal.delta") {
      if (auto delta = string_of(field(e, "delta"))) emit(Event::RefusalDelta{std::string(*delta)});
    } else if (type == "response.reasoning_summary_text.delta") {
      if (auto delta = string_of(field(e, "delta"))) emit(Event::ReasoningDelta{std::string(*delta)});
    } else if (type == "response.output_item.added") {
      std::optional<element> item = field(e, "item");
      // Only function_call items open a tool call, and only when they carry both call_id and name.
      if (!item || string_of(field(*item, "type")) != "function_call") return;
      auto id = string_of(field(*item, "call_id"));
      auto name = string_of(field(*item, "name"));
      if (!id || !name) return;
      // The output_index becomes the call's index, which later argument deltas and
      // output_item.done use to name the same call.
      std::uint32_t index = index_of(field(e, "output_index"));
      open_call(index);
      emit(Event::ToolCallStart{index, std::string(*id), std::string(*name)});
    } else if (type == "response.function_call_arguments.delta") {
      if (auto delta = string_of(field(e, "delta")))
        emit(Event::ToolCallArgumentsDelta{index_of(field(e, "output_index")), std::string(*delta)});
    } else if (type == "response.output_item.done") {
      close_call(index_of(field(e, "output_index")));
    } else if (type == "response.completed") {
      terminal(e, "success");
    } else if (type == "response.incomplete") {
      terminal(e, "incomplete");
    } else if (type == "response.failed") {
      terminal(e, "error");
    }
  }

  // Usage is emitted only when the event's response holds usage that parse_openai_responses_usage
  // can read; the reasoning count is taken from that same response.
  void terminal(element e, std::string_view outcome) {
    std::optional<element> r = field(e, "response");
    if (r) {
      if (std::optional<ParsedUsage> parsed = parse_openai_responses_usage(*r)) {
        UsageV2 usage = usage_from_parsed(*parsed, UsageCompleteness::final);
        usage.reasoning_tokens = count_of(pointer(*r, "/usage/output_tokens_details/reasoning_tokens"));
        emit_usage(std::move(usage), outcome);
      }
    }
    // Recorded even when no usage was emitted, so that on_end can attach this outcome to sniffed
    // usage.
    terminal_outcome_ = outcome;
    // Read before close_open_calls runs. For example, a "completed" response whose output lists a
    // function_call item finishes with the tool-calls reason, not stop.
    bool had_tool_calls = any_open() || (r && has_function_call(*r));
    close_open_calls();
    // A missing status or reason stays empty, which finish_reason_of maps to unknown unless tool
    // calls win.
    std::string_view status, reason;
    if (r) {
      status = string_of(field(*r, "status")).value_or(std::string_view());
      reason = string_of(pointer(*r, "/incomplete_details/reason")).value_or(std::string_view());
    }
    emit(Event::Finish{finish_reason_of(had_tool_calls, status, reason)});
    finished_ = true;
  }

  // False when "output" is missing or is not an array.
  static bool has_function_call(element r) {
    simdjson::dom::array output;
    std::optional<element> items = field(r, "output");
    if (!items || items->get_array().get(output)) return false;
    for (element item : output)
      if (string_of(field(item, "type")) == "function_call") return true;
    return false;
  }

  // A later chunk's usage replaces an earlier one.
  std::optional<ParsedUsage> sniffed_;
  std::optional<std::string_view> terminal_outcome_; // of the last terminal event (a literal)
  // Set by a terminal event, so on_end adds no second Finish.
  bool finished_ = false;
};

} // namespace

// The returned stream is the decoder itself, which owns the chunk stream.
EventStream decode_responses_stream(ProviderStream chunks, std::string model) {
  return std::make_unique<ResponsesStreamDecoder>(std::move(chunks), std::move(model));
}

} // namespace korvel
