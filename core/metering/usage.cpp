/*
 * Reads token counts and timings out of provider response bodies parsed with simdjson's DOM, one
 * parser per response shape, into a common ParsedUsage. field() defines key presence, u64_at reads
 * a count and turns negative, non-integer or implausibly large values into 0, and duration_at
 * rounds a non-negative number to whole milliseconds. Where a provider reports a prompt total that
 * includes cached tokens, fresh_input subtracts the cache and warns when the numbers contradict.
 * usage_parser_for picks the parser from the provider name, and parse_for turns "no usage found"
 * into an all-default ParsedUsage.
 */
#include "core/metering/usage.h"

#include "core/diag.h"

#include <cmath>

namespace korvel {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Key presence as the parsers mean it: the key exists, whatever its value.
// Anything that is not an object has no keys.
std::optional<element> field(element v, std::string_view key) {
  object obj;
  // get returns a non-zero error code on failure, so a type mismatch yields nothing instead of
  // throwing.
  if (v.get_object().get(obj)) return std::nullopt;
  element out;
  if (obj.at_key(key).get(out)) return std::nullopt;
  return out;
}

// A missing nested object counts as 0, just like a missing key inside it.
std::uint64_t u64_of(std::optional<element> v, std::string_view key) { return v ? u64_at(*v, key) : 0; }

std::optional<std::uint64_t> duration_at(element usage, std::string_view key) {
  auto v = field(usage, key);
  if (!v) return std::nullopt;
  double d;
  switch (v->type()) {
  case element_type::INT64:
    d = static_cast<double>(int64_t(*v));
    break;
  case element_type::UINT64:
    d = static_cast<double>(uint64_t(*v));
    break;
  case element_type::DOUBLE:
    d = double(*v);
    break;
  default:
    return std::nullopt;
  }
  // NaN, infinities and negative values all mean "no duration", which is not the same as a
  // duration of 0.
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  double r = std::round(d); // half away from zero
  // 2^63 and above are rejected, which keeps the cast defined. 1e19 yields nothing, while 12.5
  // becomes 13.
  if (r >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::uint64_t>(r);
}

void warn_cache(std::string_view message, std::uint64_t prompt, std::uint64_t cached) {
  diag::warn("korvel.usage.inconsistent_cache", message, {{"prompt", prompt}, {"cached", cached}});
}

// Fresh input = prompt − cached; a cached count above the prompt is the
// provider's inconsistency, so fresh input clamps to 0 and the cache stays.
std::uint64_t fresh_input(std::uint64_t prompt, std::uint64_t cached, std::string_view message) {
  // Example: prompt 100 and cached 30 give 70 fresh tokens. Prompt 100 and cached 120 give 0 and a
  // warning, and the caller keeps 120 as cache reads.
  if (cached > prompt) {
    warn_cache(message, prompt, cached);
    return 0;
  }
  return prompt - cached;
}

} // namespace

std::uint64_t u64_at(element object_value, std::string_view key) {
  auto v = field(object_value, key);
  if (!v) return 0;
  std::uint64_t n;
  // Only integer types count. A double such as 5.0, a string, a bool or null all read as 0, with
  // no warning.
  switch (v->type()) {
  case element_type::UINT64:
    n = uint64_t(*v);
    break;
  case element_type::INT64: {
    int64_t s = int64_t(*v);
    // A negative count reads as 0, with no warning.
    if (s < 0) return 0;
    n = static_cast<std::uint64_t>(s);
    break;
  }
  default:
    return 0;
  }
  if (n > kUsageCeiling) {
    diag::warn("korvel.usage.absurd_count",
               "usage field exceeds the plausible per-call ceiling; clamping to 0",
               {{"key", key}, {"count", n}, {"max", kUsageCeiling}});
    return 0;
  }
  return n;
}

std::optional<AnthropicMessageUsage> read_anthropic_message_usage(element v) {
  object obj;
  if (v.get_object().get(obj)) return std::nullopt;
  AnthropicMessageUsage rec;
  // Walks every member instead of looking up keys, so a repeated key overwrites the earlier value,
  // and unknown keys are ignored.
  for (auto [key, value] : obj) {
    std::optional<std::int64_t>* slot = nullptr;
    if (key == "cache_creation_input_tokens")
      slot = &rec.cache_creation_input_tokens;
    else if (key == "cache_read_input_tokens")
      slot = &rec.cache_read_input_tokens;
    else if (key == "input_tokens")
      slot = &rec.input_tokens;
    else if (key == "output_tokens")
      slot = &rec.output_tokens;
    if (!slot) continue;
    switch (value.type()) {
    case element_type::NULL_VALUE:
      *slot = std::nullopt;
      break;
    case element_type::INT64:
      *slot = int64_t(value);
      break;
    // simdjson keeps integers in [2^63, 2^64) as unsigned: out of range here.
    default:
      // Any other type, such as a double or a string, rejects the whole usage object, not just
      // this field.
      return std::nullopt;
    }
  }
  return rec;
}

std::optional<ParsedUsage> parse_openai_usage(element body) {
  auto u = field(body, "usage");
  if (!u) return std::nullopt;
  ParsedUsage p;
  p.duration_ms = duration_at(*u, "duration_ms");
  p.time_to_first_token_ms = duration_at(*u, "time_to_first_token_ms");
  p.tokens_out = u64_at(*u, "completion_tokens");
  p.reasoning_tokens = u64_of(field(*u, "completion_tokens_details"), "reasoning_tokens");
  // The hit/miss layout takes precedence whenever the hit key exists, even if
  // prompt_tokens_details is also present.
  if (field(*u, "prompt_cache_hit_tokens")) {
    p.cache_read_tokens = u64_at(*u, "prompt_cache_hit_tokens");
    if (field(*u, "prompt_cache_miss_tokens")) {
      p.tokens_in = u64_at(*u, "prompt_cache_miss_tokens");
    } else {
      std::uint64_t prompt = u64_at(*u, "prompt_tokens");
      // Clamped without a warning, unlike fresh_input: hit 40 and prompt 100 give 60, and hit 120
      // gives 0.
      p.tokens_in = prompt > p.cache_read_tokens ? prompt - p.cache_read_tokens : 0;
    }
  } else {
    std::uint64_t prompt = u64_at(*u, "prompt_tokens");
    // In this layout cached tokens are part of prompt_tokens, so they are subtracted below.
    p.cache_read_tokens = u64_of(field(*u, "prompt_tokens_details"), "cached_tokens");
    p.tokens_in =
        fresh_input(prompt, p.cache_read_tokens,
                    "OpenAI usage reports cached_tokens > prompt_tokens; clamping fresh input to 0");
  }
  p.reasoning_included = true;
  return p;
}

std::optional<ParsedUsage> parse_openai_responses_usage(element body) {
  auto u = field(body, "usage");
  if (!u) return std::nullopt;
  ParsedUsage p;
  std::uint64_t input = u64_at(*u, "input_tokens");
  p.tokens_out = u64_at(*u, "output_tokens");
  // Cached tokens are part of input_tokens here too, so fresh input is the difference.
  p.cache_read_tokens = u64_of(field(*u, "input_tokens_details"), "cached_tokens");
  p.tokens_in =
      fresh_input(input, p.cache_read_tokens,
                  "Responses usage reports cached_tokens > input_tokens; clamping fresh input to 0");
  p.reasoning_tokens = u64_of(field(*u, "output_tokens_details"), "reasoning_tokens");
  p.reasoning_included = true;
  return p;
}

std::optional<ParsedUsage> parse_anthropic_usage(element body) {
  auto u = field(body, "usage");
  if (!u) return std::nullopt;
  auto rec = read_anthropic_message_usage(*u);
  // Any non-integer count rejects the whole usage, so this provider then yields nothing.
  if (!rec) return std::nullopt;
  auto count = [](std::optional<std::int64_t> v) -> std::uint64_t {
    // Absent, null, zero and negative counts all become 0.
    return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
  };
  ParsedUsage p;
  p.tokens_in = count(rec->input_tokens);
  p.tokens_out = count(rec->output_tokens);
  p.cache_creation_tokens = count(rec->cache_creation_input_tokens);
  p.cache_read_tokens = count(rec->cache_read_input_tokens);
  p.reasoning_included = true;
  return p;
}

std::optional<ParsedUsage> parse_gemini_usage(element body) {
  auto m = field(body, "usageMetadata");
  if (!m) return std::nullopt;
  ParsedUsage p;
  std::uint64_t prompt = u64_at(*m, "promptTokenCount");
  // Cached content is counted inside promptTokenCount, hence the subtraction.
  p.cache_read_tokens = u64_at(*m, "cachedContentTokenCount");
  p.tokens_in = fresh_input(
      prompt, p.cache_read_tokens,
      "Gemini usageMetadata reports cachedContentTokenCount > promptTokenCount; clamping fresh input to 0");
  p.tokens_out = u64_at(*m, "candidatesTokenCount");
  // Read separately from candidatesTokenCount, and reasoning_included is set to false for this
  // shape, the only parser here that does so.
  p.reasoning_tokens = u64_at(*m, "thoughtsTokenCount");
  p.reasoning_included = false;
  return p;
}

std::optional<ParsedUsage> parse_cohere_usage(element body) {
  auto u = field(body, "usage");
  if (!u) return std::nullopt;
  element counting = *u;
  // Prefers billed_units, then tokens, and otherwise reads the counts straight from usage.
  if (auto billed = field(*u, "billed_units"))
    counting = *billed;
  else if (auto tokens = field(*u, "tokens"))
    counting = *tokens;
  ParsedUsage p;
  p.tokens_in = u64_at(counting, "input_tokens");
  p.tokens_out = u64_at(counting, "output_tokens");
  // Two zero counts are treated as no usage at all, so parse_for falls back to an all-default
  // ParsedUsage.
  if (p.tokens_in == 0 && p.tokens_out == 0) return std::nullopt;
  p.reasoning_included = true;
  return p;
}

std::optional<ParsedUsage> parse_ollama_usage(element body) {
  // Counts sit at the top level of the body. Either key alone is enough, and the missing one reads
  // as 0.
  if (!field(body, "prompt_eval_count") && !field(body, "eval_count")) return std::nullopt;
  ParsedUsage p;
  p.tokens_in = u64_at(body, "prompt_eval_count");
  p.tokens_out = u64_at(body, "eval_count");
  p.reasoning_included = true;
  return p;
}

std::optional<ParsedUsage> parse_bedrock_usage(element body) {
  ParsedUsage p;
  if (auto u = field(body, "usage")) {
    p.tokens_in = u64_at(*u, "input_tokens");
    p.tokens_out = u64_at(*u, "output_tokens");
    p.cache_creation_tokens = u64_at(*u, "cache_creation_input_tokens");
    p.cache_read_tokens = u64_at(*u, "cache_read_input_tokens");
  } else if (field(body, "inputTextTokenCount")) {
    p.tokens_in = u64_at(body, "inputTextTokenCount");
    simdjson::dom::array results;
    // If results is missing or not an array, output stays 0 while input is still reported.
    if (auto r = field(body, "results"); r && !r->get_array().get(results)) {
      for (element e : results) {
        // Each count is within the ceiling, but many of them could still wrap.
        std::uint64_t n = u64_at(e, "tokenCount");
        // Saturating add: with tokens_out at UINT64_MAX - 5 and n = 10, the result is UINT64_MAX
        // instead of wrapping to 4.
        p.tokens_out = p.tokens_out > UINT64_MAX - n ? UINT64_MAX : p.tokens_out + n;
      }
    }
  } else {
    return std::nullopt;
  }
  p.reasoning_included = true;
  return p;
}

// The match is exact and case-sensitive. Every other name, including unknown ones, gets the OpenAI
// chat parser.
UsageParser usage_parser_for(std::string_view provider) noexcept {
  if (provider == "gemini") return parse_gemini_usage;
  if (provider == "cohere") return parse_cohere_usage;
  if (provider == "ollama") return parse_ollama_usage;
  if (provider == "bedrock") return parse_bedrock_usage;
  if (provider == "anthropic") return parse_anthropic_usage;
  if (provider == "responses" || provider == "openai_responses") return parse_openai_responses_usage;
  return parse_openai_usage;
}

ParsedUsage parse_for(std::string_view provider, element body) {
  // No usage found reads as a zero-filled ParsedUsage, so callers cannot tell it apart from a
  // reported zero.
  return usage_parser_for(provider)(body).value_or(ParsedUsage{});
}

} // namespace korvel
