/*
 * Implements the per-family usage sniffers on simdjson DOM elements, plus the cheap prefilter
 * may_carry_usage. Most families decode an SSE data line with sse_data_json and hand the event to
 * the family's parse_*_usage, replacing the accumulator only when that parser returns a value.
 * Cohere rewraps the usage object it finds so its parser can read it, Ollama parses bare JSON
 * lines, and Anthropic reads two event types itself and updates fields in place.
 */
#include "providers/stream/usage_sniffer.h"

#include "core/json/json_doc.h"
#include "core/utf8_text.h"
#include "providers/decoding/line_splitter.h"

namespace korvel {

namespace {

using simdjson::dom::element;

// Nothing when v is not an object or lacks the key; simdjson's get() returns a nonzero error code
// on failure.
std::optional<element> field(element v, std::string_view key) {
  simdjson::dom::object obj;
  if (v.get_object().get(obj)) return std::nullopt;
  element out;
  if (obj.at_key(key).get(out)) return std::nullopt;
  return out;
}

// A key present with a JSON null counts as absent.
std::optional<element> non_null(element v, std::string_view key) {
  auto f = field(v, key);
  if (!f || f->is_null()) return std::nullopt;
  return f;
}

// When the parser gives nothing the accumulator is left as it was, so an unreadable line never
// wipes earlier usage.
bool replace(std::optional<ParsedUsage> parsed, ParsedUsage& usage) {
  if (!parsed) return false;
  usage = *parsed;
  return true;
}

} // namespace

bool may_carry_usage(std::string_view line) noexcept {
  return (line.size() >= 5 && line.find("usage") != std::string_view::npos) ||
         (line.size() >= 10 && line.find("eval_count") != std::string_view::npos);
}

namespace openai {
bool sniff_usage_line(std::string_view line, ParsedUsage& usage) {
  auto ev = sse_data_json(line);
  if (!ev || !non_null(*ev, "usage")) return false;
  return replace(parse_openai_usage(*ev), usage);
}
} // namespace openai

namespace openai_responses {
bool sniff_responses_usage_line(std::string_view line, ParsedUsage& usage) {
  auto ev = sse_data_json(line);
  if (!ev) return false;
  // Responses events may nest usage under "response"; otherwise the event itself is searched.
  element v = field(*ev, "response").value_or(*ev);
  if (!non_null(v, "usage")) return false;
  return replace(parse_openai_responses_usage(v), usage);
}
} // namespace openai_responses

namespace gemini {
bool sniff_usage_line(std::string_view line, ParsedUsage& usage) {
  auto ev = sse_data_json(line);
  if (!ev) return false;
  // No usage-key check here: whether the event carries usage is left to the parser.
  return replace(parse_gemini_usage(*ev), usage);
}
} // namespace gemini

namespace cohere {
bool sniff_usage_line(std::string_view line, ParsedUsage& usage) {
  auto ev = sse_data_json(line);
  if (!ev) return false;
  auto u = field(*ev, "usage");
  if (!u) {
    // Usage may also sit under "delta".
    if (auto delta = field(*ev, "delta")) u = field(*delta, "usage");
  }
  if (!u) return false;
  // The parser reads usage from under a "usage" key: wrap the value in one.
  std::string wrapped = "{\"usage\":" + simdjson::to_string(*u) + "}";
  auto doc = json::parse_aux(wrapped);
  if (!doc) return false;
  return replace(parse_cohere_usage(*doc), usage);
}
} // namespace cohere

namespace ollama {
bool sniff_usage_line(std::string_view line, ParsedUsage& usage) {
  if (!utf8::is_valid(line)) return false;
  auto doc = json::parse(utf8::trim(line));
  if (!doc) return false;
  return replace(parse_ollama_usage(*doc), usage);
}
} // namespace ollama

namespace anthropic {
bool sniff_usage_line(std::string_view line, ParsedUsage& usage) {
  // As sse_data_json, except that "[DONE]" gets no special treatment.
  if (!utf8::is_valid(line)) return false;
  std::string_view text = utf8::trim(line);
  if (text.size() <= 4 || !text.starts_with("data:")) return false;
  auto doc = json::parse(utf8::trim(text.substr(5)));
  if (!doc) return false;
  std::string_view type;
  auto t = field(*doc, "type");
  if (!t || t->get_string().get(type)) return false;
  if (type == "message_start") {
    auto message = field(*doc, "message");
    auto u = message ? field(*message, "usage") : std::nullopt;
    if (!u) return false;
    // message_start overwrites the input and cache counts; tokens_out is left for message_delta.
    usage.tokens_in = u64_at(*u, "input_tokens");
    usage.cache_creation_tokens = u64_at(*u, "cache_creation_input_tokens");
    usage.cache_read_tokens = u64_at(*u, "cache_read_input_tokens");
    usage.reasoning_included = true;
    return true;
  }
  if (type == "message_delta") {
    auto u = field(*doc, "usage");
    if (!u) return false;
    usage.tokens_out = u64_at(*u, "output_tokens");
    // Its input and cache counts, when given, are totals for the whole turn
    // (server tools can grow them after message_start): they replace the
    // start's. Absent, null, negative or malformed ones leave the start's
    // standing.
    auto total = [&](std::string_view key, std::uint64_t& slot) {
      auto v = field(*u, key);
      // Only an unsigned integer value replaces the start's count.
      if (v && v->is_uint64()) slot = u64_at(*u, key);
    };
    total("input_tokens", usage.tokens_in);
    total("cache_creation_input_tokens", usage.cache_creation_tokens);
    total("cache_read_input_tokens", usage.cache_read_tokens);
    usage.reasoning_included = true;
    return true;
  }
  // Any other event type carries no usage.
  return false;
}
} // namespace anthropic

} // namespace korvel
