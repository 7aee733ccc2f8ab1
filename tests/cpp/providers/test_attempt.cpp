/*
 * Exercises per-attempt observation. A context from the Observed fixture begins attempts, each
 * returned guard writes a start record and one finish record, and the fixture's records() returns
 * them in order for checking. The tests cover ordinals and ids across retries, label bounding, and
 * how an error plus recorded response facts becomes an outcome, status and request id. They also
 * cover what a dropped guard reports, counting of records that did not fit, and ordinal
 * exhaustion. The last tests use ObservedStream, which takes over a guard and finishes it from
 * what the wrapped stream yields.
 */
#include "core/diag.h"
#include "providers/transport/attempt.h"
#include "providers/transport/observed_stream.h"
#include "tests/cpp/support/observed_call.h"
#include "tests/cpp/support/run_sync.h"

#include <deque>
#include <gtest/gtest.h>
#include <mutex>

namespace korvel {
namespace {

using testing::finished;
using testing::Observed;

TEST(Attempt, IdsAndOrdinalsAcrossRetries) {
  Observed obs;
  {
    // Both attempts draw ordinals from the same fixture, so the two ids share their prefix and
    // differ only in the trailing counter, which goes from 1 to 2 along with the ordinal checked
    // in records[3].
    auto first = obs.context.fresh_call().begin("openai", "gpt-x");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->attempt_id(), "att_000102030405060708090a0b0c0d0e0f_0000000000000001");
    first->finish_error(ProviderError::rate_limited());
    auto retry = obs.context.fresh_call().begin("openai", "gpt-x");
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->attempt_id(), "att_000102030405060708090a0b0c0d0e0f_0000000000000002");
    retry->finish_success(std::nullopt, UsageCompleteness::unavailable);
  }
  auto records = obs.records();
  ASSERT_EQ(records.size(), 4u) << "start and finish of each attempt, nothing on drop";
  EXPECT_TRUE(std::holds_alternative<AttemptStarted>(records[0].phase));
  EXPECT_EQ(records[0].call_label, "call-label");
  EXPECT_EQ(records[0].provider, "openai");
  EXPECT_EQ(records[0].model, "gpt-x");
  EXPECT_EQ(records[0].version, 1);
  // The bound only rules out a small or zero timestamp.
  EXPECT_GT(records[0].timestamp_ms, 1'600'000'000'000);
  EXPECT_EQ(records[3].ordinal, 2u);
  EXPECT_EQ(finished(records[3]).outcome, AttemptOutcome::succeeded);
}

TEST(Attempt, BoundedLabel) {
  // Each case is input, byte limit and expected output. The newline, the DEL byte, the two-byte
  // sequence after b and the stray 0xFF byte each become the same three-byte sequence, and that
  // sequence already present in the input is kept as it is. The limit counts bytes: 95 'a' plus a
  // two-byte character is 97, so the whole character goes and 95 bytes remain, while 94 'a' plus
  // it is exactly 96 and fits.
  std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {std::string(100, 'a'), 96, std::string(96, 'a')},
      {"gpt\nx", 256, "gpt\xEF\xBF\xBDx"},
      {"a\x7F"
       "b\xC2\x85"
       "c",
       256,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c"},
      {std::string(95, 'a') + "\xC3\xA9", 96, std::string(95, 'a')}, // never cut a character
      {std::string(94, 'a') + "\xC3\xA9", 96, std::string(94, 'a') + "\xC3\xA9"},
      {"bad\xFFz", 256, "bad\xEF\xBF\xBDz"},
      {"ok\xEF\xBF\xBD", 256, "ok\xEF\xBF\xBD"},
      {"", 96, ""},
  };
  for (const auto& [text, max, expected] : cases)
    EXPECT_EQ(bounded_label(text, max), expected) << text;
}

TEST(Attempt, FinishErrorOutcomes) {
  // The facts hold status 403 and request id from-facts; each case checks whether the error's own
  // values or these win.
  HeaderMap h;
  h.set("x-request-id", "from-facts");
  struct Case {
    ProviderError error;
    bool record_facts;
    AttemptOutcome outcome;
    std::optional<std::uint16_t> status;
    std::optional<std::string> request_id;
  };
  // Worked readings: rate_limited with no facts carries its own 429; upstream 500 keeps its body
  // id over the facts; upstream 502 without an id falls back to from-facts; auth and transport
  // take 403 from the facts; invalid_request and circuit_open, with no facts, leave status and id
  // empty; a timeout counts as cancelled.
  std::vector<Case> cases = {
      {ProviderError::rate_limited(), false, AttemptOutcome::upstream_refused, 429, std::nullopt},
      {ProviderError::upstream(500, "x", "from-body"), true, AttemptOutcome::upstream_refused, 500,
       "from-body"},
      {ProviderError::upstream(502, std::nullopt, std::nullopt), true, AttemptOutcome::upstream_refused, 502,
       "from-facts"},
      {ProviderError::auth(), true, AttemptOutcome::upstream_refused, 403, "from-facts"},
      {ProviderError::invalid_request("x"), false, AttemptOutcome::local_failure, std::nullopt, std::nullopt},
      {ProviderError::transport("x"), true, AttemptOutcome::local_failure, 403, "from-facts"},
      {ProviderError::circuit_open(), false, AttemptOutcome::local_failure, std::nullopt, std::nullopt},
      {ProviderError::timeout(std::chrono::seconds(1)), false, AttemptOutcome::cancelled, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    Observed obs;
    {
      auto g = obs.context.begin("p", std::nullopt);
      ASSERT_TRUE(g);
      if (c.record_facts) {
        g->facts().record_headers(403, h, std::nullopt);
        g->facts().record_headers(200, HeaderMap(), std::nullopt); // only the first counts
      }
      ParsedUsage one;
      one.tokens_in = 1;
      // Usage set before an error makes the finish report partial usage rather than none.
      g->set_usage(one);
      g->finish_error(c.error);
      g->finish_error(c.error); // no second record
    }
    auto records = obs.records();
    // Two records: the start and a single finish, despite the second finish_error and the guard
    // then going out of scope.
    ASSERT_EQ(records.size(), 2u) << c.error.to_string();
    const auto& f = finished(records[1]);
    EXPECT_EQ(f.outcome, c.outcome) << c.error.to_string();
    EXPECT_EQ(f.http_status, c.status) << c.error.to_string();
    EXPECT_EQ(f.request_id, c.request_id) << c.error.to_string();
    EXPECT_EQ(f.usage_completeness, UsageCompleteness::partial);
  }
}

TEST(Attempt, DroppedGuardsFinishAsCancelledOrAbandoned) {
  Observed obs;
  // A child context; its first guard is dropped unfinished before any cancel, so it finishes as
  // abandoned with no usage.
  AttemptContext attempt = obs.context.fresh_call();
  {
    auto g = attempt.begin("p", std::nullopt);
  }
  obs.context.cancel(); // the parent's flag covers every child
  EXPECT_TRUE(attempt.cancelled());
  {
    // Dropped after the parent's cancel, an unfinished guard finishes as cancelled instead.
    auto g = attempt.begin("p", std::nullopt);
  }
  auto records = obs.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(finished(records[1]).outcome, AttemptOutcome::abandoned);
  EXPECT_EQ(finished(records[1]).usage_completeness, UsageCompleteness::unavailable);
  EXPECT_EQ(finished(records[3]).outcome, AttemptOutcome::cancelled);
}

TEST(Attempt, FullChannelDropsAndCounts) {
  // With the fixture built from 1, only the first start record is kept; the other three (the
  // second start and both finishes) are dropped and counted, and the guards still complete.
  Observed obs(1);
  {
    auto g = obs.context.begin("p", std::nullopt);
    auto g2 = obs.context.begin("p", std::nullopt);
  }
  EXPECT_EQ(obs.shared->dropped.load(), 3u);
  auto records = obs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ordinal, 1u);
}

// Store for the diagnostic sink below, guarded by g_diag_m.
std::mutex g_diag_m;
std::vector<std::pair<std::string, std::string>> g_diag;

TEST(Attempt, ExhaustedOrdinalsDisableObservationWithOneDiagnostic) {
  diag::set_sink([](diag::Level level, std::string_view target, std::string_view message,
                    std::initializer_list<diag::Field> fields) {
    // Only error-level diagnostics without fields are kept, so the count below is not disturbed by
    // other diagnostics.
    std::lock_guard lock(g_diag_m);
    if (level == diag::Level::error && fields.size() == 0) g_diag.emplace_back(target, message);
  });
  Observed obs;
  // With the counter one below the maximum, the next attempt takes the maximum ordinal itself; the
  // attempt after that has no ordinal left, so begin fails.
  obs.shared->next_ordinal = std::numeric_limits<std::uint64_t>::max() - 1;
  auto last = begin_attempt(obs.context, "p", std::nullopt);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->ordinal(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(begin_attempt(obs.context, "p", std::nullopt));
  // No context at all also yields no guard; the single expected diagnostic is the exhaustion
  // message, so this path adds none.
  EXPECT_FALSE(begin_attempt(std::nullopt, "p", std::nullopt));
  // Clearing the sink before reading keeps later diagnostics out of g_diag.
  diag::set_sink(nullptr);
  std::lock_guard lock(g_diag_m);
  ASSERT_EQ(g_diag.size(), 1u);
  EXPECT_EQ(g_diag[0].first, "korvel_providers::attempt");
  EXPECT_EQ(g_diag[0].second, "physical-attempt ordinal exhausted; observation disabled for call");
}

// A stream that hands out a fixed list of items.
class ListStream final : public ChunkStream {
public:
  explicit ListStream(std::deque<StreamItem> items) : items_(std::move(items)) {}
  // Items are handed out front first; once the deque is empty, next() returns nullopt, the
  // stream's end.
  Task<std::optional<StreamItem>> next() override {
    if (items_.empty()) co_return std::nullopt;
    StreamItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

private:
  std::deque<StreamItem> items_;
};

StreamChunk chunk(bool done, std::optional<ParsedUsage> usage = std::nullopt) {
  StreamChunk c;
  c.done = done;
  c.usage = usage;
  // A done chunk carries no bytes; every other chunk carries one data frame.
  c.bytes = done ? "" : "data: {}\n\n";
  return c;
}

// Begins one attempt, hands its guard to an ObservedStream over the given items, and pulls at most
// take items, stopping early at the end. The guard is dereferenced without a check, so begin must
// succeed here.
std::vector<AttemptObservation> observe_stream(std::deque<StreamItem> items, std::size_t take) {
  Observed obs;
  auto guard = obs.context.begin("anthropic", "m");
  auto stream =
      std::make_unique<ObservedStream>(std::move(*guard), std::make_unique<ListStream>(std::move(items)));
  testing::run_sync([](ObservedStream* s, std::size_t n) -> Task<void> {
    for (std::size_t i = 0; i < n; ++i)
      if (!co_await s->next()) break;
  }(stream.get(), take));
  // Destroying the stream finishes the attempt if it is still open, so the finish record exists
  // before records() is read.
  stream.reset();
  return obs.records();
}

TEST(Attempt, ObservedStreamOutcomes) {
  ParsedUsage u;
  u.tokens_in = 10;
  u.tokens_out = 7;
  {
    // Usage on the done chunk gives succeeded with final usage; the next case, a done chunk
    // without usage, leaves usage unavailable.
    auto r = observe_stream({chunk(false), chunk(true, u)}, 10);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(finished(r[1]).outcome, AttemptOutcome::succeeded);
    EXPECT_EQ(finished(r[1]).usage, u);
    EXPECT_EQ(finished(r[1]).usage_completeness, UsageCompleteness::final);
  }
  {
    auto r = observe_stream({chunk(false), chunk(true)}, 10);
    EXPECT_EQ(finished(r[1]).usage_completeness, UsageCompleteness::unavailable);
  }
  {
    // The items run out with no done chunk.
    auto r = observe_stream({chunk(false)}, 10);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(finished(r[1]).outcome, AttemptOutcome::stream_ended_early);
  }
  {
    // An error item finishes the attempt as a local failure.
    auto r = observe_stream({chunk(false), StreamItem(unexpected(ProviderError::transport("broken")))}, 10);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(finished(r[1]).outcome, AttemptOutcome::local_failure);
  }
  {
    // take is 1, so only the first chunk is read before the stream is destroyed with the attempt
    // still open.
    auto r = observe_stream({chunk(false), chunk(false), chunk(true, u)}, 1);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(finished(r[1]).outcome, AttemptOutcome::abandoned) << "dropped mid-stream";
  }
}

} // namespace
} // namespace korvel
