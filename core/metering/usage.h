// usage: the neutral token breakdown of one provider response, and the
// parsers that read it out of each provider's response shape.
//
// Parsers are pure functions over an already-parsed body: no state, no I/O,
// no failure other than finding no usage. Implausible or inconsistent counts
// are repaired and reported only as warning diagnostics. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <simdjson.h>
#include <string_view>

namespace korvel {

struct ParsedUsage {
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::optional<bool> reasoning_included;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> time_to_first_token_ms;

  bool operator==(const ParsedUsage&) const = default;
};

// No provider count above this is believed; it reads as 0 with a warning.
inline constexpr std::uint64_t kUsageCeiling = 50'000'000'000ULL;

// Typed view of Anthropic's usage object: every field optional, signed.
struct AnthropicMessageUsage {
  std::optional<std::int64_t> cache_creation_input_tokens;
  std::optional<std::int64_t> cache_read_input_tokens;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
};

// Reads the record with the ordinary record rules: absent or null fields are
// absent, unknown fields ignored, any other non-integer field fails the read.
std::optional<AnthropicMessageUsage> read_anthropic_message_usage(simdjson::dom::element v);

// The count under `key` of a JSON object: 0 unless it is a non-negative
// integer within the ceiling (absurd counts warn and read as 0).
std::uint64_t u64_at(simdjson::dom::element object, std::string_view key);

std::optional<ParsedUsage> parse_openai_usage(simdjson::dom::element body);
std::optional<ParsedUsage> parse_openai_responses_usage(simdjson::dom::element body);
std::optional<ParsedUsage> parse_anthropic_usage(simdjson::dom::element body);
std::optional<ParsedUsage> parse_gemini_usage(simdjson::dom::element body);
std::optional<ParsedUsage> parse_cohere_usage(simdjson::dom::element body);
std::optional<ParsedUsage> parse_ollama_usage(simdjson::dom::element body);
std::optional<ParsedUsage> parse_bedrock_usage(simdjson::dom::element body);

using UsageParser = std::optional<ParsedUsage> (*)(simdjson::dom::element);

// The parser a provider slug selects; exact, case-sensitive match, with the
// Chat Completions parser for every slug not in the table.
UsageParser usage_parser_for(std::string_view provider) noexcept;

// Runs the slug's parser; no usage becomes the all-zero default.
ParsedUsage parse_for(std::string_view provider, simdjson::dom::element body);

} // namespace korvel
