#include "providers/ollama/stream_decoder.h"

#include "core/json/json_doc.h"
#include "core/json/json_value.h"
#include "providers/decoding/event_fields.h"
#include "providers/decoding/line_event_decoder.h"
#include "providers/ollama/response_decoder.h"

namespace korvel {

namespace {

using Event = ChatStreamEventV1;
using simdjson::dom::element;

// What an error line reports: its text, the "message" of an error object,
// or else the error value's JSON text.
std::string error_message(element error) {
  if (auto text = string_of(error)) return std::string(*text);
  if (auto text = string_of(field(error, "message"))) return std::string(*text);
  return simdjson::to_string(error);
}

class OllamaStreamDecoder final : public LineEventDecoder {
public:
  OllamaStreamDecoder(ProviderStream chunks, std::string model)
      : LineEventDecoder(std::move(chunks), std::move(model)) {}

private:
  void on_line(std::string_view line) override {
    auto event = json::parse(line);
    if (event) on_event(*event);
  }

  void after_chunk(const StreamChunk& chunk) override {
    if (!chunk.usage || usage_emitted()) return;
    emit_usage(usage_v2_from_ollama(*chunk.usage), "success");
  }

  void on_event(element e) {
    // The server reports a failure inside a stream as a line of its own; the
    // stream has failed, whatever came before.
    if (std::optional<element> error = field(e, "error"); error && !error->is_null()) {
      fail(ProviderError::transport(error_message(*error)));
      return;
    }
    if (!started()) start(string_of(field(e, "created_at")), string_of(field(e, "model")));
    std::optional<element> message = field(e, "message");
    if (message) {
      if (auto text = string_of(field(*message, "content")); text && !text->empty())
        emit(Event::TextDelta{std::string(*text)});
      if (std::optional<element> calls = field(*message, "tool_calls"); calls && calls->is_array())
        on_tool_calls(*calls);
    }
    bool done = false;
    if (std::optional<element> flag = field(e, "done"); flag && !flag->get_bool().get(done) && done) {
      // A done line without a reason (older servers) finished normally.
      std::optional<std::string_view> reason = string_of(field(e, "done_reason"));
      emit(Event::Finish{reason ? ollama_finish_reason(*reason) : FinishReasonV1::stop});
    }
  }

  void on_tool_calls(element array) {
    auto value = json_value_from(array);
    if (!value) return;
    std::vector<ToolCallV1> calls = ollama::decode_tool_calls(*value, minted_from_);
    minted_from_ += value->size();
    std::uint32_t index = 0;
    for (ToolCallV1& call : calls) {
      emit(Event::ToolCallStart{index, std::move(call.id), std::move(call.name)});
      emit(Event::ToolCallArgumentsDelta{index, std::move(call.arguments)});
      emit(Event::ToolCallEnd{index});
      ++index;
    }
  }

  std::size_t minted_from_ = 0; // tool call elements seen on earlier lines
};

} // namespace

EventStream decode_ollama_stream(ProviderStream chunks, std::string model) {
  return std::make_unique<OllamaStreamDecoder>(std::move(chunks), std::move(model));
}

} // namespace korvel
