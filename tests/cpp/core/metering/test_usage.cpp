/*
 * Checks metering helpers against parsed JSON: which usage parser a provider slug selects, which
 * values u64_at accepts as token counts, and that parse_for gives an empty ParsedUsage when a
 * response has no usage.
 */
#include "core/json/json_doc.h"
#include "core/metering/usage.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace korvel;

// Only exact lowercase slugs pick a provider parser. Any other spelling, unknown name, empty slug
// or trailing space falls back to the OpenAI parser.
TEST(Usage, SlugTableIsExactAndCaseSensitive) {
  const std::vector<std::pair<std::string, UsageParser>> cases = {
      {"gemini", parse_gemini_usage},
      {"cohere", parse_cohere_usage},
      {"ollama", parse_ollama_usage},
      {"bedrock", parse_bedrock_usage},
      {"anthropic", parse_anthropic_usage},
      {"responses", parse_openai_responses_usage},
      {"openai_responses", parse_openai_responses_usage},
      {"openai", parse_openai_usage},
      {"OpenAI", parse_openai_usage},
      {"Anthropic", parse_openai_usage},
      {"vllm", parse_openai_usage},
      {"", parse_openai_usage},
      {"gemini ", parse_openai_usage},
  };
  for (const auto& [slug, parser] : cases)
    EXPECT_EQ(usage_parser_for(slug), parser) << '"' << slug << '"';
}

// Only non-negative integers up to 50000000000 come through. One past that, negatives, 5.0,
// strings, null, booleans and absent keys all read as 0.
TEST(Usage, U64AtReadsOnlyPlainCountsWithinTheCeiling) {
  auto doc = json::parse(
      R"({"a":7,"b":50000000000,"c":50000000001,"d":-1,"e":5.0,"f":"5","g":null,"h":true,"i":18446744073709551615})");
  ASSERT_TRUE(doc);
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"a", 7}, {"b", 50'000'000'000}, {"c", 0}, {"d", 0}, {"e", 0}, {"f", 0}, {"g", 0}, {"h", 0},
      {"i", 0}, {"missing", 0},
  };
  for (const auto& [key, want] : cases)
    EXPECT_EQ(u64_at(*doc, key), want) << key;
  // On an array root, the key "0" is not taken as an index.
  auto array = json::parse("[1]");
  ASSERT_TRUE(array);
  EXPECT_EQ(u64_at(*array, "0"), 0u);
}

TEST(Usage, ParseForGivesDefaultWithoutUsage) {
  auto doc = json::parse(R"({"id":"x"})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(parse_for("anthropic", *doc), ParsedUsage{});
  EXPECT_FALSE(parse_for("openai", *doc).reasoning_included.has_value());
}
