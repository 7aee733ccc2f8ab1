/*
 * Tests usage statistics: Dimension::parse, LatencySummary, and UsageAggregator, which groups
 * events into one row per key of the chosen dimension. Rows count calls and sum token counts with
 * saturation; billable tokens are worked out per event before summing. Events with no key fall
 * into "(none)", and once the cap on distinct keys is reached, new keys go to "(overflow)". rows()
 * sorts by billable tokens, highest first, then by key bytes.
 */
#include "core/metering/stats.h"
#include "core/saturating.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// Builds an event with only a session and input tokens set, so each event bills exactly tokens_in.
UsageEvent event(std::optional<std::string> session, std::uint64_t tokens_in = 1) {
  UsageEvent e =
      UsageEvent::make("r", "t", "openai", "gpt-4o", Backend::external).with_session(std::move(session));
  e.tokens_in = tokens_in;
  return e;
}

std::vector<std::pair<std::string, std::uint64_t>> keys_and_calls(const std::vector<UsageAggregateV1>& rows) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& r : rows)
    out.emplace_back(r.key, r.calls);
  return out;
}

TEST(Dimension, Parse) {
  // Parsing trims surrounding whitespace, including the multibyte padding around total, ignores
  // case, and accepts user and virtual_key as aliases. Inner spaces, unknown names and extra
  // trailing bytes all fail.
  const std::vector<std::pair<std::string, std::optional<Dimension::Kind>>> cases = {
      {"subject", Dimension::subject},
      {"  User\t", Dimension::subject},
      {"GROUP", Dimension::group},
      {"provider", Dimension::provider},
      {"model", Dimension::model},
      {"key", Dimension::key},
      {"Virtual_Key", Dimension::key},
      {"session", Dimension::session},
      {"RUN", Dimension::run},
      {"total", Dimension::total},
      {"\xc2\xa0total\xe3\x80\x80", Dimension::total},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"tokens_in", std::nullopt},
      {"us er", std::nullopt},
      {"SUBJECT\xc3\xa9", std::nullopt},
  };
  for (const auto& [text, kind] : cases) {
    auto d = Dimension::parse(text);
    ASSERT_EQ(d.has_value(), kind.has_value()) << text;
    if (d) EXPECT_EQ(d->kind, *kind) << text;
  }
}

TEST(UsageAggregator, CapSendsNewKeysToOverflow) {
  UsageAggregator agg(Dimension{Dimension::session}, 2);
  // With cap 2, a and b take the two rows. c and d arrive after the cap and go to overflow, while
  // the second a still lands on its own row.
  for (const char* s : {"a", "b", "c", "a", "d"})
    agg.add(event(std::string(s)));
  auto rows = agg.rows();
  // All bill 1 per call: ordered by billable tokens, then key bytes.
  EXPECT_EQ(keys_and_calls(rows),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"(overflow)", 2}, {"a", 2}, {"b", 1}}));

  // With cap 0 every key goes to overflow, even the single key of the total dimension.
  UsageAggregator none(Dimension{Dimension::total}, 0);
  none.add(event("a"));
  none.add(event(std::nullopt));
  EXPECT_EQ(keys_and_calls(none.rows()),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"(overflow)", 2}}));
}

TEST(UsageAggregator, MissingKeysFoldIntoNoneAndTiesSortByBytes) {
  UsageAggregator agg(Dimension{Dimension::session});
  agg.add(event(std::nullopt, 5));
  agg.add(event("zeta", 5));
  agg.add(event("alpha", 5));
  agg.add(event("(none)", 0)); // a literal reserved key shares the row
  agg.add(event("big", 9));
  // big bills 9 and comes first. (none), alpha and zeta tie at 5 and sort by bytes, with '('
  // before letters. The keyless event and the literal "(none)" key share one row with 2 calls.
  EXPECT_EQ(keys_and_calls(agg.rows()), (std::vector<std::pair<std::string, std::uint64_t>>{
                                            {"big", 1}, {"(none)", 2}, {"alpha", 1}, {"zeta", 1}}));
}

TEST(UsageAggregator, SumsAndBillableArePerEvent) {
  UsageAggregator agg(Dimension{Dimension::total});
  UsageEvent e = event(std::nullopt, 3);
  e.tokens_out = 10;
  e.cache_creation_tokens = 1;
  e.cache_read_tokens = 2;
  e.reasoning_tokens = 25; // inclusion unknown and above the output: billed on top
  agg.add(e);
  e.reasoning_tokens = 8; // inside the output
  agg.add(e);
  auto rows = agg.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, "total");
  EXPECT_EQ(rows[0].reasoning_tokens, 33u);
  // Reasoning 25 exceeds the output of 10 and is added (41); 8 does not exceed it and is assumed
  // inside (16).
  EXPECT_EQ(rows[0].billable_tokens, (3 + 1 + 2 + 10 + 25) + (3 + 1 + 2 + 10));
  EXPECT_EQ(rows[0].tokens_out, 20u);
}

TEST(UsageAggregator, SumsSaturate) {
  UsageAggregator agg(Dimension{Dimension::total});
  // Adding kU64Max - 1 twice saturates rather than wrapping.
  UsageEvent e = event(std::nullopt, kU64Max - 1);
  e.tokens_out = kU64Max;
  agg.add(e);
  agg.add(e);
  auto row = agg.rows().at(0);
  EXPECT_EQ(row.tokens_in, kU64Max);
  EXPECT_EQ(row.tokens_out, kU64Max);
  EXPECT_EQ(row.billable_tokens, kU64Max);
  EXPECT_EQ(row.calls, 2u);
}

TEST(LatencySummary, NearestRank) {
  struct Case {
    std::vector<std::uint64_t> durations, ttfts;
    std::optional<LatencySummary> expected;
  };
  std::vector<std::uint64_t> one_to_twenty;
  // The values are pushed in descending order, so from_samples must sort them.
  for (std::uint64_t i = 20; i >= 1; --i)
    one_to_twenty.push_back(i);
  // Nearest rank takes the value at position ceil(p·n) of the sorted samples. For 10,20,30,40, p50
  // is the 2nd value (20) and p95 is the ceil(3.8) = 4th (40). For 1..20, p50 is 10 and p95 is the
  // 19th value (19), and first-token times 1,5,9 give p50 = 5. The summary fields are samples,
  // p50, p95 and first-token p50.
  const std::vector<Case> cases = {
      {{40, 10, 30, 20}, {}, LatencySummary{4, 20, 40, std::nullopt}},
      {{7}, {3}, LatencySummary{1, 7, 7, 3}},
      {one_to_twenty, {5, 1, 9}, LatencySummary{20, 10, 19, 5}},
      {{}, {5}, std::nullopt}, // first-token times alone make no summary
  };
  for (const auto& c : cases)
    EXPECT_EQ(LatencySummary::from_samples(c.durations, c.ttfts), c.expected);
}

TEST(UsageAggregator, JsonForm) {
  // No rows is written as an empty array.
  EXPECT_EQ(to_json(std::vector<UsageAggregateV1>{}), "[]");
  UsageAggregator agg(Dimension{Dimension::model});
  UsageEvent e = event(std::nullopt, 1);
  e.model = "m\"1";
  e.duration_ms = 12;
  agg.add(e);
  e.model = "m2";
  e.duration_ms.reset();
  e.time_to_first_token_ms = 4; // no duration anywhere in the row: no latency
  agg.add(e);
  e.model = "m3";
  e.duration_ms = 8;
  agg.add(e);
  // Rows with equal billable tokens come out in key-byte order, and the key is escaped. latency
  // appears only when the row has a duration sample. m3 still carries the first-token time of 4
  // set for m2, so its row gets ttft_p50_ms.
  EXPECT_EQ(
      to_json(agg.rows()),
      R"([{"key":"m\"1","calls":1,"tokens_in":1,"tokens_out":0,"cache_creation_tokens":0,"cache_read_tokens":0,)"
      R"("reasoning_tokens":0,"billable_tokens":1,"latency":{"samples":1,"p50_ms":12,"p95_ms":12}},)"
      R"({"key":"m2","calls":1,"tokens_in":1,"tokens_out":0,"cache_creation_tokens":0,"cache_read_tokens":0,)"
      R"("reasoning_tokens":0,"billable_tokens":1},)"
      R"({"key":"m3","calls":1,"tokens_in":1,"tokens_out":0,"cache_creation_tokens":0,"cache_read_tokens":0,)"
      R"("reasoning_tokens":0,"billable_tokens":1,"latency":{"samples":1,"p50_ms":8,"p95_ms":8,"ttft_p50_ms":4}}])");
}

} // namespace
} // namespace korvel
