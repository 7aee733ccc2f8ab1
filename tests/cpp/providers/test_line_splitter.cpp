/*
 * Checks the line splitter against a plain reference split. Lines come out with their line feeds
 * however the input is cut into pushes, and a trailing partial line is held as unfinished. Pending
 * bytes are capped so that one byte past kMaxPendingLine sets over_limit. A table also checks
 * sse_data_json, which yields parsed JSON only for a well-formed data field.
 */
#include "providers/decoding/line_splitter.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvel {
namespace {

// Reference split: each line keeps its '\n', and a CR before it stays in the line. Bytes after the
// last '\n' are not returned, matching what the splitter holds back.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      out.emplace_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  return out;
}

// Pulls every complete line the splitter holds. next_line coming back empty means at most an
// unfinished tail remains.
std::vector<std::string> drain(LineSplitter& s) {
  std::vector<std::string> out;
  while (auto line = s.next_line())
    out.emplace_back(*line);
  return out;
}

TEST(LineSplitter, SameLinesWhereverTheInputIsCut) {
  // Short lines, CRLF, blank lines, and one line long enough to make the
  // splitter drop its consumed prefix; the input ends inside a line.
  std::string input = "event: message\r\ndata: {\"a\":1}\r\n\r\n\n";
  input += "data: " + std::string(5000, 'x') + "\n";
  input += "data: {}\ndata: [DONE]\r\n: comment\nunfinished";
  std::vector<std::string> expected = split_lines(input);
  // Tries every cut from 0 to input.size() inclusive. This covers an empty first push and an empty
  // second push, cuts between a CR and its LF, and cuts inside the 5000-byte line.
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    LineSplitter s;
    s.push(std::string_view(input).substr(0, cut));
    auto lines = drain(s);
    s.push(std::string_view(input).substr(cut));
    auto more = drain(s);
    lines.insert(lines.end(), more.begin(), more.end());
    ASSERT_EQ(lines, expected) << "cut at " << cut;
    ASSERT_EQ(s.unfinished(), "unfinished") << "cut at " << cut;
    // pending() counts only the unfinished tail, which is the 10 bytes of "unfinished", so lines
    // already drained are no longer counted.
    ASSERT_EQ(s.pending(), 10u);
  }
  // And byte by byte, draining after every byte.
  LineSplitter s;
  std::vector<std::string> lines;
  for (char c : input) {
    s.push(std::string_view(&c, 1));
    auto more = drain(s);
    lines.insert(lines.end(), more.begin(), more.end());
  }
  EXPECT_EQ(lines, expected);
}

TEST(LineSplitter, PendingLimit) {
  LineSplitter s;
  // Exactly kMaxPendingLine bytes with no line feed is at the limit, not over it.
  s.push(std::string(kMaxPendingLine, 'a'));
  EXPECT_FALSE(s.next_line());
  EXPECT_FALSE(s.over_limit()) << "8 MiB pending is still accepted";
  s.push("a");
  EXPECT_TRUE(s.over_limit());
  EXPECT_EQ(line_limit_message(), "upstream stream exceeded 8388608 bytes with no line boundary");
  // clear() drops the pending bytes, so the splitter works normally again after hitting the limit.
  s.clear();
  EXPECT_EQ(s.pending(), 0u);
  s.push("x\n");
  EXPECT_EQ(s.next_line(), "x\n");
}

TEST(SseDataJson, Table) {
  struct Case {
    std::string line;
    std::optional<std::string> json; // minified
  };
  std::vector<Case> cases = {
      {"data: {}\n", "{}"},
      {"data:{\"a\":[1,2]}\r\n", "{\"a\":[1,2]}"},
      {"  data:  {\"a\":1}  \n", "{\"a\":1}"},
      {"data: 3\n", "3"},
      {"data: [DONE]\r\n", std::nullopt},
      {"data:\n", std::nullopt},
      {"data: \n", std::nullopt},
      {"data: not json\n", std::nullopt},
      {"event: message_start\n", std::nullopt},
      {": keep-alive\n", std::nullopt},
      {"\n", std::nullopt},
      {"data: {\"a\":\"\xFF\"}\n", std::nullopt},
      {"Data: {}\n", std::nullopt},
  };
  // Values are compared after minify, so spacing does not matter. The \xFF case fails because that
  // byte never occurs in valid UTF-8. The "Data:" case shows the field name match is case
  // sensitive.
  for (const auto& c : cases) {
    auto v = sse_data_json(c.line);
    ASSERT_EQ(v.has_value(), c.json.has_value()) << c.line;
    if (v) {
      EXPECT_EQ(simdjson::minify(*v), *c.json) << c.line;
    }
  }
}

} // namespace
} // namespace korvel
