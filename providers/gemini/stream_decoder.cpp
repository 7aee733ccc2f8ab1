#include "providers/gemini/stream_decoder.h"

#include "core/json/json_value.h"
#include "providers/decoding/event_fields.h"
#include "providers/decoding/line_event_decoder.h"
#include "providers/decoding/usage_build.h"
#include "providers/gemini/response_decoder.h"

namespace korvel {

namespace {

using Event = ChatStreamEventV1;
using simdjson::dom::element;

constexpr std::string_view kDefaultErrorMessage = "Gemini stream error";

// The message of an error reported inside the stream: {"error": {...}} (as
// the API sends a failure after the stream has begun) or an event typed
// "error"; nothing for an ordinary event.
std::optional<std::string> stream_error(element e) {
  std::optional<element> error = field(e, "error");
  if (error && error->is_null()) error.reset();
  if (!error && string_of(field(e, "type")) != "error") return std::nullopt;
  std::optional<std::string_view> message = string_of(pointer(e, "/error/message"));
  if (!message) message = string_of(error);
  if (!message) message = string_of(field(e, "message"));
  return std::string(message.value_or(kDefaultErrorMessage));
}

// A call's arguments as compact JSON text, written as the response decoder
// writes them, so a streamed call and a completed one read the same.
std::string arguments_text(std::optional<element> args) {
  if (!args) return "null";
  auto value = json_value_from(*args); // an event from json::parse is never too deep
  std::string out;
  append_json_value(out, value ? *value : JsonValue(nullptr));
  return out;
}

class GeminiStreamDecoder final : public LineEventDecoder {
public:
  GeminiStreamDecoder(ProviderStream chunks, std::string model)
      : LineEventDecoder(std::move(chunks), std::move(model)) {}

private:
  void on_line(std::string_view line) override {
    if (auto event = sse_data_json(line)) on_event(*event);
  }

  void after_chunk(const StreamChunk& chunk) override {
    if (!chunk.usage) {
      if (chunk.usage_so_far && chunk.usage_so_far != last_running_) {
        last_running_ = chunk.usage_so_far;
        emit_partial_usage(usage_event(*chunk.usage_so_far, UsageCompleteness::partial));
      }
    } else if (!usage_emitted()) {
      emit_usage(usage_event(*chunk.usage, UsageCompleteness::final), "success");
    }
  }

  void on_end() override {
    if (pending_finish_) emit(Event::Finish{*pending_finish_});
  }

  void on_event(element e) {
    // A failed stream never ends as a success: the error ends it, and no
    // held-back finish follows.
    if (std::optional<std::string> error = stream_error(e)) {
      fail(ProviderError::transport(std::move(*error)));
      return;
    }
    if (!started()) start(string_of(field(e, "responseId")), string_of(field(e, "modelVersion")));
    std::optional<element> candidate = pointer(e, "/candidates/0");
    if (!candidate) return;
    simdjson::dom::array parts;
    if (std::optional<element> given = pointer(*candidate, "/content/parts");
        given && !given->get_array().get(parts)) {
      // Positions count every part, whatever it holds; they restart with each event.
      std::uint32_t position = 0;
      for (element part : parts)
        on_part(part, position++);
    }
    if (auto reason = string_of(field(*candidate, "finishReason")))
      pending_finish_ = gemini_finish_reason(*reason);
  }

  void on_part(element part, std::uint32_t position) {
    if (auto text = string_of(field(part, "text"))) {
      std::optional<element> thought = field(part, "thought");
      bool is_thought = false;
      if (thought && thought->get_bool().get(is_thought)) is_thought = false;
      if (is_thought)
        emit(Event::ReasoningDelta{std::string(*text)});
      else
        emit(Event::TextDelta{std::string(*text)});
    }
    std::optional<element> call = field(part, "functionCall");
    if (!call) return;
    auto id = string_of(field(*call, "id"));
    auto name = string_of(field(*call, "name"));
    emit(Event::ToolCallStart{position, id ? std::string(*id) : gemini_call_id(position),
                              std::string(name.value_or(""))});
    emit(Event::ToolCallArgumentsDelta{position, arguments_text(field(*call, "args"))});
    emit(Event::ToolCallEnd{position});
  }

  static UsageV2 usage_event(const ParsedUsage& parsed, UsageCompleteness completeness) {
    UsageV2 usage = usage_from_parsed(parsed, completeness);
    if (parsed.reasoning_tokens != 0) usage.reasoning_tokens = parsed.reasoning_tokens;
    return usage;
  }

  std::optional<ParsedUsage> last_running_; // the running usage last reported as partial
  std::optional<FinishReasonV1> pending_finish_;
};

} // namespace

EventStream decode_gemini_stream(ProviderStream chunks, std::string model) {
  return std::make_unique<GeminiStreamDecoder>(std::move(chunks), std::move(model));
}

} // namespace korvel
