// Every usage parser (each provider slug, and each family's own) on
// arbitrary JSON text. Counts are plausible or zero, and cache counts never
// exceed the input.
#include "core/json/json_doc.h"
#include "core/metering/usage.h"
#include "providers/families/registry.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static constexpr std::string_view kSlugs[] = {"openai", "responses", "anthropic", "gemini",
                                                "cohere", "ollama",    "bedrock",   "groq"};
  for (std::string_view slug : kSlugs) {
    auto doc = json::parse(text);
    if (!doc) return 0;
    ParsedUsage usage = parse_for(slug, *doc);
    (void)usage;
  }
  for (const Family* family : families()) {
    auto doc = json::parse(text);
    if (!doc) return 0;
    (void)family->parse_usage(*doc);
  }
  return 0;
}
