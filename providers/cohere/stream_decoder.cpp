/*
 * Decodes a Cohere v2 chat event stream into chat events. The LineEventDecoder base passes each
 * line to on_line and each transport chunk to after_chunk. Lines are parsed as SSE data JSON and
 * dispatched on the hyphenated event types. A "message-end" finish reason sets outcome_, and the
 * single usage event takes whatever outcome_ holds when the transport's final usage arrives.
 */
#include "providers/cohere/stream_decoder.h"

#include "providers/cohere/response_decoder.h"
#include "providers/decoding/event_fields.h"
#include "providers/decoding/line_event_decoder.h"
#include "providers/decoding/stream_error.h"

#include <set>

namespace korvel {

namespace {

using Event = ChatStreamEventV1;
using simdjson::dom::element;

constexpr std::string_view kStreamError = "Cohere stream error";

// A missing value becomes an empty string.
std::string owned(std::optional<std::string_view> text) { return text ? std::string(*text) : std::string(); }

class CohereStreamDecoder final : public LineEventDecoder {
public:
  CohereStreamDecoder(ProviderStream chunks, std::string model)
      : LineEventDecoder(std::move(chunks), std::move(model)) {}

private:
  void on_line(std::string_view line) override {
    if (auto event = sse_data_json(line)) on_event(*event);
  }

  void after_chunk(const StreamChunk& chunk) override {
    // Usage is emitted once, at the first chunk carrying a final usage. If that chunk comes before
    // "message-end", the outcome is still "success".
    if (!chunk.usage || usage_emitted()) return;
    emit_usage(cohere_usage(*chunk.usage), outcome_);
  }

  void on_event(element e) {
    if (std::optional<std::string> failure = reported_failure(e, kStreamError)) {
      fail(ProviderError::transport(std::move(*failure)));
      return;
    }
    std::optional<std::string_view> type = string_of(field(e, "type"));
    if (!type) return;
    if (*type == "message-start") {
      // The request's model: the stream does not name one.
      if (!started()) start(string_of(field(e, "id")), std::nullopt);
    } else if (*type == "content-delta") {
      if (auto text = string_of(pointer(e, "/delta/message/content/text")))
        emit(Event::TextDelta{std::string(*text)});
    } else if (*type == "tool-call-start") {
      std::uint32_t index = index_of(field(e, "index"));
      open_call(index);
      // The start event's tool_calls is read as a single object, not an array.
      std::optional<element> call = pointer(e, "/delta/message/tool_calls");
      std::optional<std::string_view> id, name, arguments;
      if (call) {
        id = string_of(field(*call, "id"));
        name = string_of(pointer(*call, "/function/name"));
        arguments = string_of(pointer(*call, "/function/arguments"));
      }
      emit(Event::ToolCallStart{index, owned(id), owned(name)});
      // Arguments that come with the start are the call's first piece.
      if (arguments && !arguments->empty())
        emit(Event::ToolCallArgumentsDelta{index, std::string(*arguments)});
    } else if (*type == "tool-call-delta") {
      std::uint32_t index = index_of(field(e, "index"));
      auto arguments = string_of(pointer(e, "/delta/message/tool_calls/function/arguments"));
      if (arguments && !arguments->empty())
        emit(Event::ToolCallArgumentsDelta{index, std::string(*arguments)});
    } else if (*type == "tool-call-end") {
      // Closes only on an explicit "tool-call-end"; the decoder never closes a call of its own
      // accord.
      close_call(index_of(field(e, "index")));
    } else if (*type == "message-end") {
      if (auto reason = string_of(pointer(e, "/delta/finish_reason"))) {
        emit(Event::Finish{cohere_finish_reason(*reason)});
        // A generation that ended in "ERROR" or "TIMEOUT" failed: its usage
        // still counts, but never as a success.
        outcome_ = cohere_outcome(*reason);
      }
    }
  }

  // Stays "success" when no finish reason is seen. It is a string_view, which holds because
  // cohere_outcome returns views of string literals.
  std::string_view outcome_ = "success"; // of the finish reason seen, a literal
};

} // namespace

EventStream decode_cohere_stream(ProviderStream chunks, std::string model) {
  return std::make_unique<CohereStreamDecoder>(std::move(chunks), std::move(model));
}

} // namespace korvel
