/*
 * Turns contract documents into compact JSON text. Each append_json overload opens an Obj on the
 * caller's string, adds members in a fixed order through field and the left-out helpers, and the
 * Obj's destructor writes the closing brace. Member values go through the put overloads, which
 * choose a writer by type: strings are quoted, unsigned integers and doubles become numbers,
 * JsonMap becomes an object in key order, and vectors become arrays. Any type with its own
 * append_json overload, including the enumerations, is written by that overload, so nested
 * documents recurse. The writers only append and never clear the string.
 */
#include "core/chat/writer.h"

#include "core/json/json_doc.h"
#include "core/json/json_number.h"
#include "core/json/json_value.h"

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace korvel {

namespace {

// Every string, keys and enumeration texts included, is quoted here, so quotes, backslashes and
// control bytes come out escaped.
void put(std::string& out, std::string_view v) { json::append_quoted(out, v); }
void put(std::string& out, bool v) { out += v ? "true" : "false"; }

// bool also satisfies std::unsigned_integral; the constraint drops this template for bool, so true
// is written as true and never as 1.
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
void put(std::string& out, T v) {
  // 24 bytes hold the 20 digits of the largest 64-bit value, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
// append_f64 keeps a fraction or an exponent, so 3.0 is written 3.0 and not 3, and NaN or infinity
// becomes null.
void put(std::string& out, double v) { append_f64(out, v); }
// Members are written in the map's own key order.
void put(std::string& out, const JsonMap& v) { append_json_map(out, v); }

// Any type with an append_json overload is written through it, so usage, output, capabilities and
// the enumerations nest without their own put.
template <class T>
  requires requires(std::string& o, const T& t) { append_json(o, t); }
void put(std::string& out, const T& v) {
  append_json(out, v);
}

// Commas go only between items, so an empty vector gives []. Each item is sent back through put by
// its own type.
template <class T> void put(std::string& out, const std::vector<T>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    put(out, items[i]);
  }
  out.push_back(']');
}

// Writes one object: members in call order, with the left-out rules as
// separate calls so each document's table reads straight off its writer.
class Obj {
public:
  // The opening brace is written here and the closing one in the destructor. A temporary Obj(out)
  // chained in one expression therefore closes at the end of that full expression, after its last
  // member; a named Obj closes when it leaves scope.
  explicit Obj(std::string& out) : out_(out) { out_.push_back('{'); }
  ~Obj() { out_.push_back('}'); }
  // A copy would write a second closing brace, so copying is not allowed.
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;

  template <class T> Obj& field(std::string_view key, const T& v) {
    start(key);
    put(out_, v);
    return *this;
  }
  // A const char* would otherwise reach put(bool): the pointer-to-bool conversion outranks the
  // conversion to string_view. Routing both string types through string_view keeps them quoted.
  Obj& field(std::string_view key, const std::string& v) { return field(key, std::string_view(v)); }
  Obj& field(std::string_view key, const char* v) { return field(key, std::string_view(v)); }

  // An empty optional writes nothing, not even a comma, because start runs only for a present
  // value.
  template <class T> Obj& unless_absent(std::string_view key, const std::optional<T>& v) {
    if (v) field(key, *v);
    return *this;
  }

  // Unlike unless_absent, the key is always present: an empty optional gives "key":null.
  template <class T> Obj& null_when_absent(std::string_view key, const std::optional<T>& v) {
    if (v) return field(key, *v);
    start(key);
    out_ += "null";
    return *this;
  }

  // This works for any container with empty(), such as the vectors and JsonMap extensions.
  template <class C> Obj& unless_empty(std::string_view key, const C& v) {
    if (!v.empty()) field(key, v);
    return *this;
  }

private:
  // Only calls after the first write a leading comma. For example, field("a",1), then
  // unless_absent("b", nullopt), then field("c",true) gives {"a":1,"c":true}.
  void start(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    json::append_quoted(out_, key);
    out_.push_back(':');
  }

  std::string& out_;
  bool first_ = true;
};

} // namespace

// The "type" tag is written first, then the members of whichever alternative the part holds.
void append_json(std::string& out, const ContentPart& v) {
  Obj o(out);
  o.field("type", v.type());
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ContentPart::Text>) {
          o.field("text", p.text);
        } else if constexpr (std::is_same_v<P, ContentPart::ImageUrl>) {
          o.field("image_url", p.image_url).unless_absent("detail", p.detail);
        } else if constexpr (std::is_same_v<P, ContentPart::InputAudio>) {
          o.field("data", p.data).field("format", p.format);
        } else {
          // Each of the remaining alternative's three members is left out when absent, so the
          // object may hold only "type".
          o.unless_absent("file_id", p.file_id)
              .unless_absent("file_data", p.file_data)
              .unless_absent("filename", p.filename);
        }
      },
      v.value);
}

// Text content is a bare JSON string. Parts are an array of ContentPart objects, with no wrapping
// object.
void append_json(std::string& out, const MessageContent& v) {
  if (v.is_text())
    put(out, std::string_view(std::get<MessageContent::Text>(v.value)));
  else
    put(out, std::get<MessageContent::Parts>(v.value));
}

void append_json(std::string& out, const ToolCallV1& v) {
  Obj(out)
      .field("id", v.id)
      .field("name", v.name)
      .field("arguments", v.arguments)
      .unless_empty("extensions", v.extensions);
}

// The four token counts, completeness, basis and attempts are always written. Every optional
// member is left out when absent.
void append_json(std::string& out, const UsageV2& v) {
  Obj(out)
      .field("tokens_in", v.tokens_in)
      .field("tokens_out", v.tokens_out)
      .field("cache_creation_tokens", v.cache_creation_tokens)
      .field("cache_read_tokens", v.cache_read_tokens)
      .unless_absent("audio_input_tokens", v.audio_input_tokens)
      .unless_absent("audio_output_tokens", v.audio_output_tokens)
      .unless_absent("reasoning_tokens", v.reasoning_tokens)
      .unless_absent("reasoning_included", v.reasoning_included)
      .unless_absent("accepted_prediction_tokens", v.accepted_prediction_tokens)
      .unless_absent("rejected_prediction_tokens", v.rejected_prediction_tokens)
      .field("completeness", v.completeness)
      .field("basis", v.basis)
      .field("attempts", v.attempts)
      .unless_absent("outcome", v.outcome)
      .unless_absent("upstream_request_id", v.upstream_request_id)
      .unless_absent("duration_ms", v.duration_ms)
      .unless_absent("duration_source", v.duration_source)
      .unless_absent("time_to_first_token_ms", v.time_to_first_token_ms)
      .unless_absent("time_to_first_token_source", v.time_to_first_token_source);
}

void append_json(std::string& out, const AssistantOutputV1& v) {
  Obj(out)
      .unless_absent("content", v.content)
      .unless_empty("tool_calls", v.tool_calls)
      .unless_absent("refusal", v.refusal);
}

void append_json(std::string& out, const ChatResponseV1& v) {
  Obj(out)
      .field("schema_version", v.schema_version)
      .unless_absent("id", v.id)
      .field("model", v.model)
      .field("output", v.output)
      .unless_absent("finish_reason", v.finish_reason)
      .field("usage", v.usage)
      .unless_empty("extensions", v.extensions);
}

void append_json(std::string& out, const ChatStreamEventV1& v) {
  Obj o(out);
  // The tag goes first so a reader can pick the event kind before it reads the rest.
  o.field("event", v.event());
  using E = ChatStreamEventV1;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::ResponseStart>) {
          // An absent id still writes "id":null, so every start event carries the key.
          o.null_when_absent("id", e.id).field("model", e.model);
        } else if constexpr (std::is_same_v<T, E::TextDelta> || std::is_same_v<T, E::ReasoningDelta> ||
                             std::is_same_v<T, E::RefusalDelta>) {
          o.field("delta", e.delta);
        } else if constexpr (std::is_same_v<T, E::ToolCallStart>) {
          o.field("index", e.index).field("id", e.id).field("name", e.name);
        } else if constexpr (std::is_same_v<T, E::ToolCallArgumentsDelta>) {
          o.field("index", e.index).field("delta", e.delta);
        } else if constexpr (std::is_same_v<T, E::ToolCallEnd>) {
          o.field("index", e.index);
        } else if constexpr (std::is_same_v<T, E::Usage>) {
          o.field("usage", e.usage);
        } else if constexpr (std::is_same_v<T, E::Finish>) {
          o.field("reason", e.reason);
        } else {
          // If a new event alternative is added without its own branch, it lands here and fails to
          // compile.
          static_assert(std::is_same_v<T, E::Error>);
          o.field("error", e.error);
        }
      },
      v.value);
}

void append_json(std::string& out, const ProviderErrorV1& v) {
  Obj(out)
      .field("code", v.code)
      .field("message", v.message)
      .field("retryable", v.retryable)
      .unless_absent("http_status", v.http_status)
      .unless_absent("provider", v.provider)
      .unless_absent("request_id", v.request_id)
      .unless_empty("details", v.details);
}

// Every flag is written whatever its value, so false flags appear too.
void append_json(std::string& out, const ProviderCapabilitiesV1& v) {
  Obj(out)
      .field("streaming", v.streaming)
      .field("tools", v.tools)
      .field("parallel_tool_calls", v.parallel_tool_calls)
      .field("vision", v.vision)
      .field("audio_input", v.audio_input)
      .field("file_input", v.file_input)
      .field("structured_output", v.structured_output)
      .field("reasoning", v.reasoning)
      .field("prompt_cache_usage", v.prompt_cache_usage);
}

void append_json(std::string& out, const ModelDescriptorV1& v) {
  Obj(out)
      .field("id", v.id)
      .unless_empty("aliases", v.aliases)
      .unless_absent("max_input_tokens", v.max_input_tokens)
      .unless_absent("max_output_tokens", v.max_output_tokens)
      .unless_absent("default_temperature", v.default_temperature)
      .field("capabilities", v.capabilities)
      .unless_absent("endpoint_url", v.endpoint_url)
      .unless_empty("extensions", v.extensions);
}

// An empty list gives [], whereas a provider's models member is left out entirely when it is
// empty.
void append_json(std::string& out, const std::vector<ModelDescriptorV1>& v) { put(out, v); }

void append_json(std::string& out, const ProviderDescriptorV1& v) {
  Obj(out)
      .field("schema_version", v.schema_version)
      .field("slug", v.slug)
      .unless_empty("aliases", v.aliases)
      .field("endpoint_family", v.endpoint_family)
      .field("base_url", v.base_url)
      .field("capabilities", v.capabilities)
      .unless_empty("models", v.models)
      .unless_empty("extensions", v.extensions);
}

// Each enumeration is written as the quoted text its to_string returns.
void append_json(std::string& out, FinishReasonV1 v) { put(out, to_string(v)); }
void append_json(std::string& out, EndpointFamilyV1 v) { put(out, to_string(v)); }
void append_json(std::string& out, UsageCompleteness v) { put(out, to_string(v)); }
void append_json(std::string& out, UsageBasis v) { put(out, to_string(v)); }
void append_json(std::string& out, LatencySource v) { put(out, to_string(v)); }

} // namespace korvel
