// The header rules of the family transports.
#include "providers/transport/transport_headers.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace korvel {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Appends each pair in order, so repeated names stay as separate entries; the tests need this to
// feed duplicate headers in.
HeaderMap map_of(const Pairs& pairs) {
  HeaderMap m;
  for (const auto& [n, v] : pairs)
    m.append(n, v);
  return m;
}

// Reads the entries back in iteration order with their stored names, so one comparison checks
// order, spelling and duplicates together.
Pairs pairs_of(const HeaderMap& m) {
  Pairs out;
  for (const auto& e : m)
    out.emplace_back(e.name, e.value);
  return out;
}

// Owned names arrive in mixed case (HOST, content-type) and authorization comes twice. Only the
// two x-keep entries remain, in input order, so matching ignores case and removes every
// occurrence, not just the first.
TEST(TransportHeaders, StripDropsEveryOwnedName) {
  HeaderMap stripped = strip_transport_owned(map_of({{"Authorization", "Bearer x"},
                                                     {"HOST", "h"},
                                                     {"content-type", "text/plain"},
                                                     {"Accept-Encoding", "gzip"},
                                                     {"x-api-key", "k"},
                                                     {"X-Goog-Api-Key", "k"},
                                                     {"anthropic-version", "1"},
                                                     {"x-keep", "a"},
                                                     {"authorization", "again"},
                                                     {"x-keep", "b"}}));
  EXPECT_EQ(pairs_of(stripped), (Pairs{{"x-keep", "a"}, {"x-keep", "b"}}));
}

TEST(TransportHeaders, MergeLetsTheCallWinAndTheLastValueStay) {
  struct Case {
    Pairs base, call, expected;
  };
  // Each case is base, call, expected. The call's X-A replaces base's x-a and lands after x-b.
  // Repeated call names keep only the last value ("2"). Duplicates in the base survive an empty
  // call. Owned names in the call are dropped.
  const std::vector<Case> cases = {
      {{{"x-a", "base"}, {"x-b", "base"}}, {{"X-A", "call"}}, {{"x-b", "base"}, {"x-a", "call"}}},
      {{}, {{"x-m", "1"}, {"x-m", "2"}}, {{"x-m", "2"}}},
      {{{"x-m", "1"}, {"x-m", "2"}}, {}, {{"x-m", "1"}, {"x-m", "2"}}},
      {{{"x-a", "base"}},
       {{"authorization", "Bearer evil"}, {"Anthropic-Version", "9"}, {"host", "h"}, {"x-c", "c"}},
       {{"x-a", "base"}, {"x-c", "c"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pairs_of(merge_call_headers(map_of(c.base), map_of(c.call))), c.expected);
}

// Only whole names match: a longer name ("authorizations"), a prefix ("x-api") and the empty
// string are not owned.
TEST(TransportHeaders, OwnedNamesCompareWithoutCase) {
  EXPECT_TRUE(is_transport_owned("Authorization"));
  EXPECT_TRUE(is_transport_owned("X-GOOG-API-KEY"));
  EXPECT_FALSE(is_transport_owned("authorizations"));
  EXPECT_FALSE(is_transport_owned("x-api"));
  EXPECT_FALSE(is_transport_owned(""));
}

} // namespace
} // namespace korvel
