/*
 * Tests UsageEvent: its JSON writer, the reader read_usage_event, apply (which merges a
 * ParsedUsage into an event) and billable_tokens. The writer emits keys in field order, always
 * writes the fixed fields and omits absent optional ones; reading that text back gives an equal
 * event. The reader fills defaults, treats null optionals as absent, ignores unknown keys and
 * names the offending field in its errors. fresh() builds the minimal event most cases start from.
 */
#include "core/metering/event.h"
#include "core/saturating.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace korvel {
namespace {

UsageEvent fresh() {
  return UsageEvent::make("req_1_0", "2025-01-02T03:04:05Z", "openai", "gpt-4o", Backend::external);
}

TEST(UsageEvent, FreshEventWritesOnlyTheAlwaysPresentKeysInOrder) {
  EXPECT_EQ(
      to_json(fresh()),
      R"({"schema_version":"1","request_id":"req_1_0","occurred_at":"2025-01-02T03:04:05Z","provider":"openai",)"
      R"("model":"gpt-4o","backend":"external","tokens_in":0,"tokens_out":0,"cache_creation_tokens":0,)"
      R"("cache_read_tokens":0,"usage_completeness":"unavailable","usage_basis":"provider_reported","attempts":1})");
}

// Every field set: key order is the field order, strings are escaped, enum
// strings are exact, and the reader gives back the same event.
UsageEvent full() {
  // The strings hold a quote, a backslash and a newline, so the expected JSON exercises escaping.
  UsageEvent e = UsageEvent::make("r\"1", "t", "p\\", "m\n", Backend::self_hosted)
                     .with_attribution("vk", "sub", "grp")
                     .with_session("s")
                     .with_route("rt");
  e.idempotency_key = "idem";
  e.run_id = "run";
  e.step_id = "step";
  e.parent_id = "parent";
  e.trace_context = "00-abc-def-01";
  e.tokens_in = 1;
  e.tokens_out = 2;
  e.cache_creation_tokens = 3;
  // The largest uint64 here and the largest uint32 for attempts check that the widest values
  // survive both writing and reading.
  e.cache_read_tokens = 18446744073709551615ULL;
  e.usage_completeness = UsageCompleteness::partial;
  e.usage_basis = UsageBasis::estimated;
  e.attempts = 4294967295u;
  e.outcome = "error";
  e.upstream_request_id = "up";
  e.gpu_seconds = 2.0;
  e.duration_ms = 5;
  e.duration_source = LatencySource::boundary;
  e.time_to_first_token_ms = 6;
  e.time_to_first_token_source = LatencySource::origin;
  e.reasoning_tokens = 7;
  // An explicit false is written out, unlike an absent optional.
  e.reasoning_included = false;
  return e;
}

TEST(UsageEvent, FullEventJsonAndReadBack) {
  const std::string expected =
      R"({"schema_version":"1","request_id":"r\"1","occurred_at":"t","provider":"p\\","model":"m\n",)"
      R"("backend":"self_hosted","virtual_key_id":"vk","subject_id":"sub","group_id":"grp","route":"rt",)"
      R"("session_id":"s","idempotency_key":"idem","run_id":"run","step_id":"step","parent_id":"parent",)"
      R"("trace_context":"00-abc-def-01","tokens_in":1,"tokens_out":2,"cache_creation_tokens":3,)"
      R"("cache_read_tokens":18446744073709551615,"usage_completeness":"partial","usage_basis":"estimated",)"
      R"("attempts":4294967295,"outcome":"error","upstream_request_id":"up","gpu_seconds":2.0,"duration_ms":5,)"
      R"("duration_source":"boundary","time_to_first_token_ms":6,"time_to_first_token_source":"origin",)"
      R"("reasoning_tokens":7,"reasoning_included":false})";
  UsageEvent e = full();
  EXPECT_EQ(to_json(e), expected);
  // Reading must rebuild every optional, including the false flag and each enum string, for the
  // events to compare equal.
  auto back = read_usage_event(std::string_view(expected));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, e);
}

TEST(UsageEvent, GpuSecondsForms) {
  // Finite values use a short form that keeps ".0" on whole numbers and switches to exponent
  // notation for large ones. Infinity and NaN are written as null.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.25, "0.25"},
      {3.0, "3.0"},
      {1e300, "1e300"},
      {-0.5, "-0.5"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"}};
  for (const auto& [value, text] : cases) {
    UsageEvent e = fresh();
    e.gpu_seconds = value;
    std::string json = to_json(e);
    // With only gpu_seconds set on a fresh event, no later optional key is written, so gpu_seconds
    // ends the object.
    EXPECT_TRUE(json.ends_with(",\"gpu_seconds\":" + text + "}")) << json;
    auto back = read_usage_event(std::string_view(json));
    ASSERT_TRUE(back) << json;
    if (std::isfinite(value))
      EXPECT_EQ(back->gpu_seconds, value);
    else
      EXPECT_FALSE(back->gpu_seconds); // null reads as absent
  }
}

TEST(UsageEvent, ApplyFillsACompletedCall) {
  // The ParsedUsage fields here are, in order: tokens in, tokens out, cache creation, cache read,
  // reasoning tokens, reasoning inclusion, duration and first-token time, as the expectations
  // below show.
  ParsedUsage u{10, 20, 3, 4, 0, std::nullopt, 1234, std::nullopt};
  UsageEvent e = apply(u, fresh());
  EXPECT_EQ(e.tokens_in, 10u);
  EXPECT_EQ(e.tokens_out, 20u);
  EXPECT_EQ(e.cache_creation_tokens, 3u);
  EXPECT_EQ(e.cache_read_tokens, 4u);
  EXPECT_FALSE(e.reasoning_tokens); // 0 is absent
  EXPECT_FALSE(e.reasoning_included);
  EXPECT_EQ(e.duration_ms, 1234u);
  // A duration taken from the parse is marked as measured at the origin.
  EXPECT_EQ(e.duration_source, LatencySource::origin);
  EXPECT_FALSE(e.time_to_first_token_ms);
  EXPECT_FALSE(e.time_to_first_token_source);
  // On a fresh event, apply sets completeness to final and outcome to success, and leaves attempts
  // at 1 and the basis unchanged.
  EXPECT_EQ(e.usage_completeness, UsageCompleteness::final);
  EXPECT_EQ(e.outcome, "success");
  EXPECT_EQ(e.attempts, 1u);
  EXPECT_EQ(e.usage_basis, UsageBasis::provider_reported);

  // What is already there survives: partial stays partial, an outcome and a
  // boundary-measured duration stay when the parse reports none, attempts
  // rise to at least one.
  UsageEvent marked = fresh();
  marked.usage_completeness = UsageCompleteness::partial;
  marked.outcome = "cancelled";
  marked.attempts = 0;
  marked.duration_ms = 99;
  marked.duration_source = LatencySource::boundary;
  marked.usage_basis = UsageBasis::estimated;
  // This parse has no duration but has a first-token time of 7 and 5 reasoning tokens marked
  // included; attempts of 0 is raised to 1.
  UsageEvent kept = apply(ParsedUsage{0, 0, 0, 0, 5, true, std::nullopt, 7}, marked);
  EXPECT_EQ(kept.usage_completeness, UsageCompleteness::partial);
  EXPECT_EQ(kept.outcome, "cancelled");
  EXPECT_EQ(kept.attempts, 1u);
  EXPECT_EQ(kept.duration_ms, 99u);
  EXPECT_EQ(kept.duration_source, LatencySource::boundary);
  // A first-token time from the parse is likewise marked origin.
  EXPECT_EQ(kept.time_to_first_token_ms, 7u);
  EXPECT_EQ(kept.time_to_first_token_source, LatencySource::origin);
  EXPECT_EQ(kept.reasoning_tokens, 5u);
  EXPECT_EQ(kept.reasoning_included, true);
  EXPECT_EQ(kept.usage_basis, UsageBasis::estimated);
}

TEST(UsageEvent, BillableTokens) {
  struct Case {
    std::uint64_t in, out, cc, cr;
    std::optional<std::uint64_t> reasoning;
    std::optional<bool> included;
    std::uint64_t expected;
  };
  // Billable is input plus both cache counts plus output, plus reasoning unless reasoning is known
  // or assumed to sit inside the output. With inclusion unknown, reasoning at or below the output
  // counts as inside: reasoning 8 gives 1+2+3+10 = 16, but 25 exceeds 10 and gives 41. An explicit
  // false always adds it (10+8 = 18), true never does, and every sum saturates at kU64Max.
  const std::vector<Case> cases = {
      {1, 10, 2, 3, 25, std::nullopt, 1 + 2 + 3 + 10 + 25}, // reasoning above the output: not inside it
      {1, 10, 2, 3, 8, std::nullopt, 1 + 2 + 3 + 10},
      {1, 10, 2, 3, 10, std::nullopt, 1 + 2 + 3 + 10}, // equal: could be inside
      {0, 10, 0, 0, 8, false, 18},
      {0, 10, 0, 0, 8, true, 10},
      {0, 10, 0, 0, std::nullopt, false, 10},
      {kU64Max, 1, 0, 0, std::nullopt, true, kU64Max},
      {kU64Max - 5, 2, 2, 2, std::nullopt, std::nullopt, kU64Max},
      {1, 1, 1, 1, kU64Max, false, kU64Max},
  };
  for (const auto& c : cases) {
    UsageEvent e = fresh();
    e.tokens_in = c.in;
    e.tokens_out = c.out;
    e.cache_creation_tokens = c.cc;
    e.cache_read_tokens = c.cr;
    e.reasoning_tokens = c.reasoning;
    e.reasoning_included = c.included;
    EXPECT_EQ(e.billable_tokens(), c.expected) << c.in << " " << c.out;
  }
}

TEST(UsageEvent, ReaderDefaultsNullsAndUnknownKeys) {
  auto e = read_usage_event(std::string_view(
      R"({"schema_version":"1","request_id":"r","occurred_at":"t","provider":"p","model":"m","backend":"external",)"
      R"("tokens_in":1,"tokens_out":2,"session_id":null,"reasoning_included":null,"surprise":{"x":[1]}})"));
  ASSERT_TRUE(e) << e.error();
  // Missing optional counts default to 0, completeness to unavailable, basis to provider_reported
  // and attempts to 1.
  EXPECT_EQ(e->cache_creation_tokens, 0u);
  EXPECT_EQ(e->usage_completeness, UsageCompleteness::unavailable);
  EXPECT_EQ(e->usage_basis, UsageBasis::provider_reported);
  EXPECT_EQ(e->attempts, 1u);
  EXPECT_FALSE(e->session_id);
  EXPECT_FALSE(e->reasoning_included);
}

TEST(UsageEvent, ReaderRejects) {
  const std::string head =
      R"({"schema_version":"1","request_id":"r","occurred_at":"t","provider":"p","model":"m",)";
  // Each case pairs input text with a fragment the error must contain; the empty fragment accepts
  // any parser message for truncated JSON. Also rejected: an unknown backend, negative, fractional
  // or over-64-bit counts, attempts one past the uint32 maximum, and wrong types. So are a null
  // model even after an earlier valid model key, an unknown latency source, a non-boolean flag and
  // any schema version other than "1".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1]", "not a JSON object"},
      {"{", ""}, // the JSON reader's own text
      {head + R"("backend":"external","tokens_in":1})", "missing field `tokens_out`"},
      {head + R"("backend":"cloud","tokens_in":1,"tokens_out":2})", "`backend`"},
      {head + R"("backend":"external","tokens_in":-1,"tokens_out":2})", "`tokens_in`"},
      {head + R"("backend":"external","tokens_in":1.0,"tokens_out":2})", "`tokens_in`"},
      {head + R"("backend":"external","tokens_in":1,"tokens_out":99999999999999999999})", "`tokens_out`"},
      {head + R"("backend":"external","tokens_in":1,"tokens_out":2,"attempts":4294967296})", "`attempts`"},
      {head + R"("backend":"external","tokens_in":1,"tokens_out":2,"route":5})", "`route`"},
      {head + R"("backend":"external","tokens_in":1,"tokens_out":2,"model":null})", "`model`"},
      {head + R"("backend":"external","tokens_in":1,"tokens_out":2,"duration_source":"edge"})",
       "`duration_source`"},
      {head + R"("backend":"external","tokens_in":1,"tokens_out":2,"reasoning_included":1})",
       "`reasoning_included`"},
      {R"({"schema_version":"2","request_id":"r","occurred_at":"t","provider":"p","model":"m",)"
       R"("backend":"external","tokens_in":1,"tokens_out":2})",
       "unsupported schema_version \"2\""},
  };
  for (const auto& [text, fragment] : cases) {
    auto e = read_usage_event(std::string_view(text));
    ASSERT_FALSE(e) << text;
    EXPECT_NE(e.error().find(fragment), std::string::npos) << text << " -> " << e.error();
  }
}

} // namespace
} // namespace korvel
