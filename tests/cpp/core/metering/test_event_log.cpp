/*
 * Tests EventLog, the compact store of metered calls. Each appended MeteredCall gets the next
 * sequence number. event(i) rebuilds the plain UsageEvent, record(i) and facts() expose the stored
 * form, and fold feeds a UsageAggregator. view() gives a snapshot that stays readable across later
 * appends. Each stored path is compared with the event built directly from UsageEvent::make, the
 * with_ chain and apply, and the request-id and RFC 3339 text helpers are checked too.
 */
#include "core/metering/event_log.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(EventLog, TextForms) {
  // A request id is "req_" followed by the two numbers in decimal, even at the uint64 maximum.
  EXPECT_EQ(format_request_id(0, 0).view(), "req_0_0");
  EXPECT_EQ(format_request_id(18446744073709551615ULL, 18446744073709551615ULL).view(),
            "req_18446744073709551615_18446744073709551615");
  // Input is nanoseconds since the Unix epoch. A whole second gets no fraction; otherwise the
  // fraction keeps its significant digits with trailing zeros dropped. -1 ns lands in the previous
  // second with nine nines.
  const std::vector<std::pair<std::int64_t, std::string>> times = {
      {0, "1970-01-01T00:00:00Z"},
      {1'741'570'283'000'000'000, "2025-03-10T01:31:23Z"},
      {1'741'570'283'100'000'000, "2025-03-10T01:31:23.1Z"},
      {1'741'570'283'123'456'780, "2025-03-10T01:31:23.12345678Z"},
      {1'741'570'283'000'000'001, "2025-03-10T01:31:23.000000001Z"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& [ns, text] : times)
    EXPECT_EQ(format_rfc3339_utc(ns).view(), text) << ns;
}

MeteredCall call(std::string_view key, std::optional<std::string_view> group,
                 std::optional<std::string_view> session, ParsedUsage usage) {
  // The first number becomes the request id prefix and the second, in nanoseconds, becomes the
  // event time; the plain event below rebuilds both from these values.
  return MeteredCall{1'700'000'000'123,
                     1'700'000'000'123'456'000,
                     "openai",
                     "gpt-4o",
                     key,
                     "alice",
                     group,
                     session,
                     std::nullopt,
                     usage};
}

const std::vector<MeteredCall>& calls() {
  // Four calls mix present and absent group, session, reasoning and latency fields; vk_c's group
  // is the literal "(none)" key.
  static const std::vector<MeteredCall> c = {
      call("vk_a", "platform", "s1", {10, 20, 0, 5, 0, true, 120, 30}),
      call("vk_b", std::nullopt, std::nullopt, {1, 2, 3, 4, 0, std::nullopt, std::nullopt, std::nullopt}),
      call("vk_a", "platform", "s2", {7, 10, 0, 0, 25, std::nullopt, 80, std::nullopt}),
      call("vk_c", "(none)", "s1", {7, 10, 0, 0, 8, false, std::nullopt, 12}),
  };
  return c;
}

// The stored form gives back exactly the event the plain chain builds.
TEST(EventLog, StoredEventsAreThePlainEvents) {
  EventLog log;
  for (const MeteredCall& c : calls())
    log.append(c);
  ASSERT_EQ(log.size(), calls().size());
  for (std::uint64_t i = 0; i < log.size(); ++i) {
    const MeteredCall& c = calls()[i];
    // Turns the stored views into owned strings for the with_ chain.
    auto opt = [](std::optional<std::string_view> s) {
      return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
    };
    UsageEvent plain = apply(
        c.usage, UsageEvent::make("req_1700000000123_" + std::to_string(i), "2023-11-14T22:13:20.123456Z",
                                  "openai", "gpt-4o", Backend::external)
                     .with_attribution(std::string(c.virtual_key_id), opt(c.subject_id), opt(c.group_id))
                     .with_session(opt(c.session_id))
                     .with_route(opt(c.route)));
    EXPECT_EQ(log.event(i), plain) << i;
    EXPECT_EQ(log.record(i).billable_tokens(), plain.billable_tokens()) << i;
  }
}

// A typed call's own facts survive storage: completeness, basis, attempts,
// outcome, the provider's request id and who measured each latency.
TEST(EventLog, StoredFactsAreTheCallsFacts) {
  // The default facts plus three sets that mix completeness, basis, attempt count, outcome,
  // provider request id and latency sources.
  const std::vector<CallFacts> cases = {
      CallFacts{},
      CallFacts{UsageCompleteness::unavailable, UsageBasis::provider_reported, 1, "error", "req-9",
                LatencySource::boundary, LatencySource::boundary},
      CallFacts{UsageCompleteness::partial, UsageBasis::estimated, 3, "success", std::nullopt,
                LatencySource::boundary, LatencySource::origin},
      CallFacts{UsageCompleteness::partial, UsageBasis::provider_reported, 2, std::nullopt, std::nullopt,
                LatencySource::origin, LatencySource::boundary},
  };
  EventLog log;
  ParsedUsage usage{10, 20, 0, 5, 0, true, 120, 30};
  for (const CallFacts& f : cases) {
    MeteredCall c = call("vk_a", "platform", "s1", usage);
    c.facts = f;
    log.append(c);
  }
  for (std::uint64_t i = 0; i < cases.size(); ++i) {
    UsageEvent e = log.event(i);
    // facts() read from the stored record must equal what was appended, field for field.
    EXPECT_EQ(log.facts(log.record(i)), cases[i]) << i;
    EXPECT_EQ(e.usage_completeness, cases[i].completeness) << i;
    EXPECT_EQ(e.usage_basis, cases[i].basis) << i;
    EXPECT_EQ(e.attempts, cases[i].attempts) << i;
    EXPECT_EQ(e.outcome, cases[i].outcome) << i;
    EXPECT_EQ(e.upstream_request_id, cases[i].upstream_request_id) << i;
    EXPECT_EQ(e.duration_source, cases[i].duration_source) << i;
    EXPECT_EQ(e.time_to_first_token_source, cases[i].time_to_first_token_source) << i;
    EXPECT_EQ(log.record(i).billable_tokens(), e.billable_tokens()) << i;
  }
}

// Folding the compact log equals folding its plain events, for every
// dimension and with a cap that overflows.
TEST(EventLog, FoldMatchesThePlainFold) {
  EventLog log;
  // Three rounds of the four calls give 12 events, so rows collect repeated keys.
  for (int round = 0; round < 3; ++round) {
    for (const MeteredCall& c : calls())
      log.append(c);
  }
  for (auto kind : {Dimension::subject, Dimension::group, Dimension::provider, Dimension::model,
                    Dimension::key, Dimension::session, Dimension::run, Dimension::total}) {
    // Cap 0 sends everything to overflow, cap 1 overflows all keys after the first, and 1024 never
    // overflows here.
    for (std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{1024}}) {
      UsageAggregator compact(Dimension{kind}, cap), plain(Dimension{kind}, cap);
      log.fold(compact);
      for (std::uint64_t i = 0; i < log.size(); ++i)
        plain.add(log.event(i));
      EXPECT_EQ(compact.rows(), plain.rows()) << int(kind) << " cap " << cap;
    }
  }
}

TEST(EventLog, ViewOutlivesAppendsAndPopBackUndoes) {
  EventLog log;
  for (int i = 0; i < 1500; ++i)
    log.append(calls()[i % 4]);
  // The view is taken after 1500 appends. 3000 more follow before it is read, and it must still
  // report 1500 entries with their original contents.
  EventLog::View view = log.view();
  for (int i = 0; i < 3000; ++i)
    log.append(call("vk_new_" + std::to_string(i % 7), std::nullopt, "s", {}));
  ASSERT_EQ(view.size(), 1500u);
  // Entry 1499 is calls()[1499 % 4] = calls()[3], which is vk_c; entry 1024 is calls()[0], with 10
  // input tokens.
  EXPECT_EQ(view.str(view[1499].virtual_key_id), "vk_c");
  EXPECT_EQ(view[1024].tokens_in, 10u);

  std::uint64_t before = log.size();
  // append returns the new entry's sequence number, which equals the size before the append.
  std::uint64_t seq = log.append(calls()[0]);
  EXPECT_EQ(seq, before);
  // pop_back drops the entry just appended and restores the size.
  log.pop_back();
  EXPECT_EQ(log.size(), before);
  EXPECT_EQ(log.append(calls()[1]), before); // the sequence number is reused
  EXPECT_EQ(log.event(before).virtual_key_id, "vk_b");
}

} // namespace
} // namespace korvel
