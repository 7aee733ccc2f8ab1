/*
 * Checks the JSON layer. parse keeps integers that fit in 64 bits typed as unsigned or signed, and
 * reads larger ones as doubles. It rejects malformed numbers and nesting deeper than 128 levels.
 * debug_quoted escapes only what JSON demands. A ParserShield scope allows further parsing without
 * invalidating documents that parse or parse_aux produced earlier.
 */
#include "core/json/json_doc.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace korvel;

TEST(JsonDoc, IntegersPastSixtyFourBitsReadAsFloats) {
  // These are the boundary cases: the largest uint64 stays UINT64 and one more becomes DOUBLE,
  // while the smallest int64 stays INT64 and one less becomes DOUBLE.
  const std::vector<std::pair<std::string, simdjson::dom::element_type>> cases = {
      {"18446744073709551615", simdjson::dom::element_type::UINT64},
      {"18446744073709551616", simdjson::dom::element_type::DOUBLE},
      {"-9223372036854775808", simdjson::dom::element_type::INT64},
      {"-9223372036854775809", simdjson::dom::element_type::DOUBLE},
      {"123456789012345678901234567890", simdjson::dom::element_type::DOUBLE},
  };
  for (const auto& [literal, type] : cases) {
    // Each literal follows a string that holds a long digit run and an escaped quote, so number
    // handling has to skip string contents.
    auto doc = json::parse(R"({"s":"99999999999999999999999 \" 1","n":)" + literal + "}");
    ASSERT_TRUE(doc) << literal << ": " << doc.error();
    EXPECT_EQ((*doc)["n"].type().value(), type) << literal;
    // Text inside strings is never touched, escaped quotes included.
    EXPECT_EQ((*doc)["s"].get_string().value(), "99999999999999999999999 \" 1");
  }
}

TEST(JsonDoc, MalformedNumbersStayErrors) {
  // The cases are a leading zero, a dot with no fraction digits, a lone minus and an exponent with
  // no digits. The over-long integer followed by a bare dot must still fail rather than be read as
  // a double.
  for (const char* text : {"[01]", "[1.]", "[-]", "[184467440737095516160.]", "[1e]"})
    EXPECT_FALSE(json::parse(text)) << text;
}

TEST(JsonDoc, DepthCap) {
  // 128 nested arrays is the deepest input accepted; 129 fails with an error that mentions the
  // depth.
  EXPECT_TRUE(json::parse(std::string(128, '[') + std::string(128, ']')));
  auto deep = json::parse(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("too deep"), std::string::npos);
}

TEST(JsonDoc, QuotedEscapesOnlyWhatJsonRequires) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},           {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"}, {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"/é\x7f", "\"/é\x7f\""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(json::debug_quoted(in), out);
}

TEST(JsonDoc, AShieldKeepsEarlierDocumentsValid) {
  auto outer = json::parse(R"({"who":"outer","n":1})");
  auto outer_aux = json::parse_aux(R"({"who":"outer aux"})");
  ASSERT_TRUE(outer && outer_aux);
  {
    json::ParserShield shield;
    // Larger than the outer documents: a reused parser would have to grow.
    std::string big = R"({"who":"inner","pad":[)";
    for (int i = 0; i < 50000; ++i)
      big += i ? ",1" : "1";
    big += "]}";
    // Two rounds show the shield stays usable after an inner document and a nested shield have
    // come and gone.
    for (int round = 0; round < 2; ++round) {
      auto inner = json::parse(big);
      auto inner_aux = json::parse_aux(R"({"who":"inner aux"})");
      ASSERT_TRUE(inner && inner_aux);
      EXPECT_EQ((*inner)["who"].get_string().value(), "inner");
      {
        // Once a nested shield closes, both inner documents must still be readable.
        json::ParserShield nested;
        ASSERT_TRUE(json::parse(R"({"who":"nested"})"));
      }
      EXPECT_EQ((*inner_aux)["who"].get_string().value(), "inner aux");
      EXPECT_EQ((*inner)["who"].get_string().value(), "inner");
    }
  }
  // After the shield ends, the documents parsed before it still read their original values.
  EXPECT_EQ((*outer)["who"].get_string().value(), "outer");
  EXPECT_EQ((*outer)["n"].get_uint64().value(), 1u);
  EXPECT_EQ((*outer_aux)["who"].get_string().value(), "outer aux");
}
