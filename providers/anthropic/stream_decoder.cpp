/*
 * Decodes a Messages server-sent-event stream into chat events. The LineEventDecoder base passes
 * each line to on_line, passes each transport chunk to after_chunk, and calls on_end once the
 * input is over. Lines are parsed as SSE data JSON and dispatched by event type into start, text,
 * reasoning, tool-call and finish events. Usage never comes from the lines: it comes from the
 * usage the transport attaches to chunks. reported_ suppresses repeated partial usage, and
 * final_usage_ holds the final usage until on_end.
 */
#include "providers/anthropic/stream_decoder.h"

#include "providers/anthropic/response_decoder.h"
#include "providers/decoding/event_fields.h"
#include "providers/decoding/line_event_decoder.h"
#include "providers/decoding/stream_error.h"

namespace korvel {

namespace {

using Event = ChatStreamEventV1;
using simdjson::dom::element;

// A missing or non-string value becomes an empty string, so events always carry text.
std::string text_of(std::optional<element> v) {
  std::optional<std::string_view> text = string_of(v);
  return text ? std::string(*text) : std::string();
}

class AnthropicStreamDecoder final : public LineEventDecoder {
public:
  AnthropicStreamDecoder(ProviderStream chunks, std::string model)
      : LineEventDecoder(std::move(chunks), std::move(model)) {}

private:
  void on_line(std::string_view line) override {
    if (auto event = sse_data_json(line)) on_event(*event);
  }

  void after_chunk(const StreamChunk& chunk) override {
    if (chunk.usage) {
      // Held until the last line is decoded: a stream whose last line
      // reports an error must not have reported success first.
      if (!final_usage_) {
        // Only the first final usage is kept; any later final usage on another chunk is ignored.
        final_usage_ = anthropic_usage(*chunk.usage, UsageCompleteness::final);
        final_usage_->attempts = attempts();
        final_usage_->outcome = "success";
      }
      return;
    }
    // Partial usage goes out only when the running totals change. Two chunks carrying the same
    // totals give one partial event.
    if (!chunk.usage_so_far || chunk.usage_so_far == reported_) return;
    reported_ = chunk.usage_so_far;
    emit_partial_usage(anthropic_usage(*reported_, UsageCompleteness::partial));
  }

  void on_end() override {
    // When the transport never supplied a final usage, no final usage event is emitted.
    if (final_usage_) emit(Event::Usage{std::move(*final_usage_)});
  }

  void on_event(element e) {
    // The error's own message; an event without one may carry it beside.
    if (std::optional<std::string> failure = reported_failure(e, "Anthropic stream error")) {
      fail(ProviderError::transport(std::move(*failure)));
      return;
    }
    std::optional<std::string_view> type = string_of(field(e, "type"));
    if (!type) return;
    if (*type == "message_start") {
      // A repeated message_start is ignored, so the first id and model stand.
      if (started()) return;
      start(string_of(pointer(e, "/message/id")), string_of(pointer(e, "/message/model")));
    } else if (*type == "content_block_start") {
      // Only tool_use blocks open a call; text and thinking blocks need no start event because
      // their deltas are emitted directly.
      if (string_of(pointer(e, "/content_block/type")) != "tool_use") return;
      std::uint32_t index = index_of(field(e, "index"));
      open_call(index);
      emit(Event::ToolCallStart{index, text_of(pointer(e, "/content_block/id")),
                                text_of(pointer(e, "/content_block/name"))});
    } else if (*type == "content_block_delta") {
      std::optional<element> delta = field(e, "delta");
      if (!delta) return;
      std::optional<std::string_view> kind = string_of(field(*delta, "type"));
      // Delta kinds other than these three are dropped. input_json_delta pieces are forwarded as
      // raw partial JSON text under the block's index, to be concatenated by the consumer.
      if (kind == "text_delta")
        emit(Event::TextDelta{text_of(field(*delta, "text"))});
      else if (kind == "thinking_delta")
        emit(Event::ReasoningDelta{text_of(field(*delta, "thinking"))});
      else if (kind == "input_json_delta")
        emit(Event::ToolCallArgumentsDelta{index_of(field(e, "index")),
                                           text_of(field(*delta, "partial_json"))});
    } else if (*type == "content_block_stop") {
      // Closes by index for every block that stops, including text and thinking blocks that never
      // opened a call.
      close_call(index_of(field(e, "index")));
    } else if (*type == "message_delta") {
      // A message_delta without a stop_reason, such as one carrying only usage, emits nothing.
      if (auto reason = string_of(pointer(e, "/delta/stop_reason")))
        emit(Event::Finish{decode_stop_reason(*reason)});
    }
  }

  std::optional<ParsedUsage> reported_; // the running usage last reported
  std::optional<UsageV2> final_usage_;  // the transport's final usage, until the input is over
};

} // namespace

EventStream decode_anthropic_stream(ProviderStream chunks, std::string model) {
  // The decoder takes ownership of the chunk stream.
  return std::make_unique<AnthropicStreamDecoder>(std::move(chunks), std::move(model));
}

} // namespace korvel
