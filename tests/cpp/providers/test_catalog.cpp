/*
 * Checks the provider catalog. resolve_openai_compat_provider maps a name or alias to a spec after
 * trimming Unicode white space from both ends and folding ASCII case only. Each spec carries
 * optional provider-specific header names and a base URL, and native_models lists models for an
 * exact slug. compat_entry, models_json and descriptor_json produce JSON that must be valid UTF-8.
 */
#include "providers/handles/catalog.h"

#include <gtest/gtest.h>
#include <string>

namespace korvel::catalog {
namespace {

TEST(Catalog, ResolutionTrimsUnicodeWhiteSpaceAndFoldsOnlyAscii) {
  // Trimming stops at the first character that is not white space or is malformed, so whatever is
  // left, such as a zero-width character, a cut-off sequence, an invalid byte or NUL, makes the
  // name unknown; an empty or all-white-space name matches nothing, and aliases match regardless
  // of ASCII case.
  const std::pair<std::string, const char*> cases[] = {
      {"kimi", "moonshot"},
      {"\xe3\x80\x80kimi\xc2\xa0", "moonshot"},         // U+3000 before, U+00A0 after
      {"\xe2\x80\xa8KIMI\xe2\x80\x89\x0b", "moonshot"}, // U+2028, U+2009, VT
      {"\xc2\x85groqcloud\xe1\x9a\x80", "groq"},        // U+0085, U+1680
      {"kimi\xe2\x80\x8b", nullptr},                    // U+200B is not white space
      {"kimi\xe3\x80", nullptr},                        // a cut-off character stays
      {"\xff kimi", nullptr},                           // malformed lead byte stops trimming
      {"kimi \xe3", nullptr},
      {"\xe3\x80\x80", nullptr},           // only white space
      {std::string("kimi\0", 5), nullptr}, // NUL is not white space
      {"", nullptr},
      {"OPENAI", "openai"},
      {"zai-CODING-plan", "zai"},
  };
  for (const auto& [name, slug] : cases) {
    const OpenAiCompatProviderSpec* spec = resolve_openai_compat_provider(name);
    if (!slug) {
      EXPECT_EQ(spec, nullptr) << name;
    } else {
      ASSERT_NE(spec, nullptr) << name;
      EXPECT_EQ(spec->slug, slug) << name;
    }
  }
}

TEST(Catalog, ProviderSpecificHeaderNames) {
  const OpenAiCompatProviderSpec* moonshot = resolve_openai_compat_provider("moonshot");
  ASSERT_NE(moonshot, nullptr);
  EXPECT_EQ(moonshot->request_id_header, "msh-request-id");
  EXPECT_FALSE(moonshot->session_affinity_header);
  const OpenAiCompatProviderSpec* vantorin = resolve_openai_compat_provider("vantorin");
  ASSERT_NE(vantorin, nullptr);
  EXPECT_EQ(vantorin->session_affinity_header, "x-vantorin-session-id");
  EXPECT_EQ(vantorin->client_request_id_header, "x-vantorin-client-request-id");
  EXPECT_FALSE(vantorin->request_id_header);
  // Summed over all providers, only three header names are set, so the two providers checked above
  // are the only ones with any.
  std::size_t with_headers = 0;
  for (const OpenAiCompatProviderSpec& spec : openai_compat_providers()) {
    with_headers += spec.request_id_header.has_value() + spec.session_affinity_header.has_value() +
                    spec.client_request_id_header.has_value();
    // Base URLs never end in a slash.
    EXPECT_FALSE(spec.base_url.ends_with("/")) << spec.slug;
  }
  EXPECT_EQ(with_headers, 3u);
  EXPECT_EQ(openai_compat_providers().size(), 13u);
}

TEST(Catalog, NativeModelsAndCompatEntry) {
  EXPECT_EQ(native_models("anthropic").size(), 5u);
  EXPECT_EQ(native_models("gemini").size(), 2u);
  EXPECT_TRUE(native_models("cohere").empty());
  EXPECT_TRUE(native_models("Anthropic").empty()); // slugs, not names
  // Only streaming is set; every other capability is written as false, the default temperature as
  // 1.0, and the display name under extensions.
  ModelDescriptorV1 m = compat_entry("m", "M", 10, std::nullopt, ProviderCapabilitiesV1{.streaming = true});
  auto text = models_json({m});
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"([{"id":"m","max_input_tokens":10,"default_temperature":1.0,"capabilities":{"streaming":true,)"
      R"("tools":false,"parallel_tool_calls":false,"vision":false,"audio_input":false,"file_input":false,)"
      R"("structured_output":false,"reasoning":false,"prompt_cache_usage":false},)"
      R"("extensions":{"display_name":"M"}}])");
}

TEST(Catalog, WritingFailsOnlyOnTextThatIsNotUtf8) {
  ProviderDescriptorV1 d = *provider_descriptor("ollama");
  ASSERT_TRUE(descriptor_json(d));
  // One invalid byte in an extension value makes the whole descriptor fail, with an error that
  // names UTF-8.
  d.extensions["note"] = std::string("\xff");
  auto text = descriptor_json(d);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("UTF-8"), std::string::npos) << text.error();
  // Anywhere in the document, and in a model list alike.
  ModelDescriptorV1 m = compat_entry("m\xc3", "M", 10, std::nullopt, {});
  // An id ending in the first byte of a two-byte sequence fails; completing the sequence makes it
  // pass.
  EXPECT_FALSE(models_json({m}));
  m.id = "m\xc3\xa9";
  EXPECT_TRUE(models_json({m}));
}

} // namespace
} // namespace korvel::catalog
