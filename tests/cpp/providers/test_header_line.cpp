// One line of a response head as libcurl's header callback receives it,
// line ending included, read without any transfer around it.
#include "providers/http/header_line.h"
#include "providers/http/header_map.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvel {
namespace {

using Kind = HeaderLine::Kind;

// Table-driven: each case gives a raw line and what the parser must return. Fields a case leaves
// out default to status 0 and an empty name and value, so a status case also checks that name and
// value stay empty, and a field case checks that status stays 0.
TEST(HeaderLine, ReadsEachKindOfLine) {
  struct Case {
    std::string line;
    Kind kind;
    std::uint16_t status = 0;
    std::string name = "";
    std::string value = "";
  };
  // Traced rules: "HTTP/1.1 2000 long" yields 200, so at most three digits are read, and "HTTP/1.1
  // 20" keeps the 20 it has. A malformed code still makes a status line, with status 0. The
  // lower-case "http/" line is ignored, so the prefix is matched by case. "Location" shows the
  // value runs from the first colon, later colons included.
  const std::vector<Case> cases = {
      // Status lines start a block, whatever came before.
      {"HTTP/1.1 200 OK\r\n", Kind::status, 200},
      {"HTTP/1.0 404 Not Found\r\n", Kind::status, 404},
      {"HTTP/2 201\r\n", Kind::status, 201},
      {"HTTP/1.1 100 Continue\r\n", Kind::status, 100},
      {"HTTP/1.1 200 Connection established\r\n", Kind::status, 200},
      {"HTTP/1.1 204", Kind::status, 204},
      {"HTTP/1.1 2000 long\r\n", Kind::status, 200},
      {"HTTP/1.1 20\r\n", Kind::status, 20},
      {"HTTP/1.1 abc\r\n", Kind::status, 0},
      {"HTTP/1.1  200 two spaces\r\n", Kind::status, 0},
      {"HTTP/1.1\r\n", Kind::status, 0},
      {"http/1.1 200 OK\r\n", Kind::ignored},
      // The empty line that ends a block, however it is cut.
      {"\r\n", Kind::end},
      {"\n", Kind::end},
      {"\r", Kind::end},
      {"", Kind::end},
      {" \t\r\n", Kind::end},
      // Fields: optional white space trimmed, the name as sent.
      {"Content-Type: application/json\r\n", Kind::field, 0, "Content-Type", "application/json"},
      {"x-request-id:abc\r\n", Kind::field, 0, "x-request-id", "abc"},
      {"X-Pad: \t padded \t\r\n", Kind::field, 0, "X-Pad", "padded"},
      {"X-Lf-Only: v\n", Kind::field, 0, "X-Lf-Only", "v"},
      {"X-No-Ending: v", Kind::field, 0, "X-No-Ending", "v"},
      {"X-Empty:\r\n", Kind::field, 0, "X-Empty", ""},
      {"X-Blank:   \r\n", Kind::field, 0, "X-Blank", ""},
      {"Location: http://h:8/p?a=b:c\r\n", Kind::field, 0, "Location", "http://h:8/p?a=b:c"},
      {"X-Inner: a  b\r\n", Kind::field, 0, "X-Inner", "a  b"},
      {"X-Utf8: gr\xC3\xBC\xC3\x9F\r\n", Kind::field, 0, "X-Utf8", "gr\xC3\xBC\xC3\x9F"},
      // Obsolete folding and names that are no token: not kept.
      {" continued value\r\n", Kind::ignored},
      {"\tcontinued value\r\n", Kind::ignored},
      {" X-Folded: v\r\n", Kind::ignored},
      {"X-Space : v\r\n", Kind::ignored},
      {": no name\r\n", Kind::ignored},
      {"Bad Name: v\r\n", Kind::ignored},
      {"X-Bad\x01: v\r\n", Kind::ignored},
      {"no colon at all\r\n", Kind::ignored},
  };
  // Every expectation streams the input line, so a failure names the case that broke.
  for (const Case& c : cases) {
    HeaderLine got = parse_header_line(c.line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.status, c.status) << c.line;
    EXPECT_EQ(got.name, c.name) << c.line;
    EXPECT_EQ(got.value, c.value) << c.line;
  }
}

// Name and value are views into the caller's string, not copies, so the string must outlive the
// HeaderLine. In "X-Id:  r1 \r\n" the colon sits at index 4 and two spaces follow it, so the
// trimmed value starts at index 7.
TEST(HeaderLine, ViewsPointIntoTheLine) {
  const std::string line = "X-Id:  r1 \r\n";
  HeaderLine got = parse_header_line(line);
  ASSERT_EQ(got.kind, Kind::field);
  EXPECT_EQ(got.name.data(), line.data());
  EXPECT_EQ(got.value.data(), line.data() + 7);
}

// The first argument is always given in lower case here. Length must match exactly, a hyphen never
// matches an underscore, two empty names match, and identical multi-byte bytes after a case-folded
// prefix still match.
TEST(HeaderName, ComparesInAnyCase) {
  struct Case {
    std::string lower, name;
    bool same;
  };
  const std::vector<Case> cases = {
      {"content-type", "content-type", true},
      {"content-type", "Content-Type", true},
      {"content-type", "CONTENT-TYPE", true},
      {"content-type", "content-typ", false},
      {"content-type", "content-types", false},
      {"x-a", "x_a", false},
      {"", "", true},
      {"x-\xC3\xA9", "X-\xC3\xA9", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(same_header_name(c.lower, c.name), c.same) << c.lower << " / " << c.name;
}

} // namespace
} // namespace korvel
