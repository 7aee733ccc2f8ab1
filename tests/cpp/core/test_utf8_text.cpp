// UTF-8 validity of outside text, with ASCII runs passed by quickly.
#include "core/utf8_text.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace korvel {
namespace {

// Every rejected case puts its bad bytes after an ASCII run, so the fast path over ASCII cannot
// skip them.
TEST(Utf8Text, Validity) {
  // The NUL case is built with an explicit length so the NUL byte stays in the string, and it must
  // pass as valid.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"data: {\"text\":\"plain\"}\n", true},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xF0\x9F\x91\x8B ok",
       true},
      {"replacement \xEF\xBF\xBD itself", true},
      {"ascii then a stray continuation \x80", false},
      {"ascii then a bad lead \xFF rest", false},
      {"truncated at the end \xE2\x82", false},
      {"overlong \xC0\xAF", false},
      {"surrogate \xED\xA0\x80", false},
      {"past U+10FFFF \xF4\x90\x80\x80", false},
      {std::string("nul \0 inside", 12), true},
  };
  for (const auto& [text, valid] : cases)
    EXPECT_EQ(utf8::is_valid(text), valid) << text;
}

} // namespace
} // namespace korvel
