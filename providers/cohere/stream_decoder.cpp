#include "providers/cohere/stream_decoder.h"

#include "providers/cohere/response_decoder.h"
#include "providers/decoding/event_fields.h"
#include "providers/decoding/line_event_decoder.h"

#include <set>

namespace korvel {

namespace {

using Event = ChatStreamEventV1;
using simdjson::dom::element;

constexpr std::string_view kStreamError = "Cohere stream error";

std::string owned(std::optional<std::string_view> text) { return text ? std::string(*text) : std::string(); }

// An event that reports a failure: type "error", or an "error" member that
// is an object or a string.
bool reports_error(element e, std::optional<std::string_view> type) {
  if (type == "error") return true;
  std::optional<element> error = field(e, "error");
  return error && (error->is_object() || error->is_string());
}

// The failure's text: "error"."message", else the event's "message", else
// an "error" string, else a fixed text.
std::string error_message(element e) {
  std::optional<element> error = field(e, "error");
  for (std::optional<std::string_view> text : {string_of(error ? field(*error, "message") : std::nullopt),
                                               string_of(field(e, "message")), string_of(error)})
    if (text && !text->empty()) return std::string(*text);
  return std::string(kStreamError);
}

class CohereStreamDecoder final : public LineEventDecoder {
public:
  CohereStreamDecoder(ProviderStream chunks, std::string model)
      : LineEventDecoder(std::move(chunks), std::move(model)) {}

private:
  void on_line(std::string_view line) override {
    if (auto event = sse_data_json(line)) on_event(*event);
  }

  void after_chunk(const StreamChunk& chunk) override {
    if (!chunk.usage || usage_emitted()) return;
    emit_usage(cohere_usage(*chunk.usage), "success");
  }

  void on_event(element e) {
    std::optional<std::string_view> type = string_of(field(e, "type"));
    if (reports_error(e, type)) {
      fail(ProviderError::transport(error_message(e)));
      return;
    }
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
      close_call(index_of(field(e, "index")));
    } else if (*type == "message-end") {
      if (auto reason = string_of(pointer(e, "/delta/finish_reason")))
        emit(Event::Finish{cohere_finish_reason(*reason)});
    }
  }
};

} // namespace

EventStream decode_cohere_stream(ProviderStream chunks, std::string model) {
  return std::make_unique<CohereStreamDecoder>(std::move(chunks), std::move(model));
}

} // namespace korvel
