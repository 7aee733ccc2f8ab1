#include "providers/openai_compat/stream_decoder.h"

#include "core/json/json_value.h"
#include "providers/decoding/event_fields.h"
#include "providers/decoding/line_event_decoder.h"
#include "providers/decoding/stream_error.h"
#include "providers/decoding/usage_build.h"
#include "providers/openai_compat/response_decoder.h"

#include <set>

namespace korvel {

namespace {

using Event = ChatStreamEventV1;
using simdjson::dom::element;

constexpr std::string_view kStreamError = "OpenAI stream error";

class OpenAiStreamDecoder final : public LineEventDecoder {
public:
  OpenAiStreamDecoder(ProviderStream chunks, std::string model)
      : LineEventDecoder(std::move(chunks), std::move(model)) {}

private:
  void on_line(std::string_view line) override {
    if (auto event = sse_data_json(line)) on_event(*event);
  }

  void after_chunk(const StreamChunk& chunk) override {
    if (!chunk.usage || usage_emitted()) return;
    // The transport saw usage the events did not carry as a usage object.
    UsageV2 usage = usage_from_parsed(*chunk.usage, UsageCompleteness::final);
    if (chunk.usage->reasoning_tokens != 0) usage.reasoning_tokens = chunk.usage->reasoning_tokens;
    emit_usage(std::move(usage), "success");
  }

  void on_event(element e) {
    // A server that fails after the stream has begun sends an event holding
    // an "error" (an object, or from some servers a string); ending quietly
    // would pass the stream off as a short success, to the caller and to
    // metering alike.
    if (std::optional<std::string> failure = reported_failure(e, kStreamError)) {
      fail(ProviderError::transport(std::move(*failure)));
      return;
    }
    if (!started()) start(string_of(field(e, "id")), string_of(field(e, "model")));
    if (std::optional<element> delta = pointer(e, "/choices/0/delta")) on_delta(*delta);
    if (std::optional<element> usage = field(e, "usage"); usage && !usage->is_null()) {
      ParsedUsage parsed = parse_openai_usage(e).value_or(ParsedUsage{});
      // The detail counts are read from a copy of the usage object alone.
      nlohmann::json holder = nlohmann::json::object();
      if (auto copied = json_value_from(*usage)) holder["usage"] = std::move(*copied);
      emit_usage(usage_v2_from_openai(holder, parsed, UsageCompleteness::final), "success");
    }
    if (std::optional<std::string_view> reason = string_of(pointer(e, "/choices/0/finish_reason"))) {
      close_open_calls();
      emit(Event::Finish{openai_finish_reason(*reason)});
    }
  }

  void on_delta(element d) {
    if (auto text = string_of(field(d, "content"))) emit(Event::TextDelta{std::string(*text)});
    // A present "reasoning_content", even null, hides "reasoning".
    std::optional<element> reasoning = field(d, "reasoning_content");
    if (!reasoning) reasoning = field(d, "reasoning");
    if (auto text = string_of(reasoning)) emit(Event::ReasoningDelta{std::string(*text)});
    if (auto text = string_of(field(d, "refusal"))) emit(Event::RefusalDelta{std::string(*text)});
    simdjson::dom::array calls;
    std::optional<element> tool_calls = field(d, "tool_calls");
    if (!tool_calls || tool_calls->get_array().get(calls)) return;
    for (element t : calls) {
      std::uint32_t index = index_of(field(t, "index"));
      if (!is_open(index)) {
        auto id = string_of(field(t, "id"));
        auto name = string_of(pointer(t, "/function/name"));
        if (id && name) {
          open_call(index);
          emit(Event::ToolCallStart{index, std::string(*id), std::string(*name)});
        }
      }
      auto arguments = string_of(pointer(t, "/function/arguments"));
      if (arguments && !arguments->empty())
        emit(Event::ToolCallArgumentsDelta{index, std::string(*arguments)});
    }
  }
};

} // namespace

EventStream decode_openai_stream(ProviderStream chunks, std::string model) {
  return std::make_unique<OpenAiStreamDecoder>(std::move(chunks), std::move(model));
}

} // namespace korvel
