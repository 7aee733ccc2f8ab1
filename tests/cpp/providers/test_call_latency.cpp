// The latencies measured around typed calls and stamped onto their usage.
#include "providers/typed/call_latency.h"
#include "tests/cpp/support/memory_streams.h"

#include <chrono>
#include <deque>
#include <gtest/gtest.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Event = ChatStreamEventV1;

TEST(CallLatency, ReconcileDuration) {
  struct Case {
    std::optional<std::uint64_t> duration;
    std::optional<LatencySource> source;
    std::uint64_t expected_duration;
    LatencySource expected_source;
  };
  // The measured value is 77. A missing duration is filled with it and marked boundary, even when
  // the source already said origin. A reported duration stays, with its source taken as origin
  // when unset, and a given boundary source is kept.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 77, LatencySource::boundary},
      {std::nullopt, LatencySource::origin, 77, LatencySource::boundary},
      {5, std::nullopt, 5, LatencySource::origin},
      {5, LatencySource::boundary, 5, LatencySource::boundary},
  };
  for (const auto& c : cases) {
    UsageV2 usage;
    usage.duration_ms = c.duration;
    usage.duration_source = c.source;
    reconcile_duration(usage, 77);
    EXPECT_EQ(usage.duration_ms, c.expected_duration);
    EXPECT_EQ(usage.duration_source, c.expected_source);
  }
}

TEST(CallLatency, ElapsedMsIsWholeMilliseconds) {
  // The span is 1500 ms; the upper bound leaves slack for a slow run.
  std::uint64_t ms = elapsed_ms(std::chrono::steady_clock::now() - 1500ms);
  EXPECT_GE(ms, 1500u);
  EXPECT_LT(ms, 6500u);
  EXPECT_EQ(elapsed_ms(std::chrono::steady_clock::now() + 1h), 0u)
      << "a start in the future is no time at all";
}

// An event stream that waits a while before one of its items.
class SlowEvents final : public ChatEventStream {
public:
  // slow_index counts served items from 0.
  SlowEvents(std::deque<ChatStreamItem> items, std::size_t slow_index)
      : items_(std::move(items)), slow_(slow_index) {}
  Task<std::optional<ChatStreamItem>> next() override {
    if (items_.empty()) co_return std::nullopt;
    // served_ is compared before it increments, so the item at position slow_ waits 40 ms; with 1,
    // the second item does.
    if (served_++ == slow_) co_await sleep_for(40ms);
    ChatStreamItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

private:
  std::deque<ChatStreamItem> items_;
  std::size_t slow_;
  std::size_t served_ = 0;
};

// A given duration is marked origin; the first-token time keeps whatever source is passed, nullopt
// included.
Event usage_event(std::optional<std::uint64_t> duration, std::optional<std::uint64_t> ttft,
                  std::optional<LatencySource> ttft_source = std::nullopt) {
  UsageV2 u;
  u.duration_ms = duration;
  if (duration) u.duration_source = LatencySource::origin;
  u.time_to_first_token_ms = ttft;
  u.time_to_first_token_source = ttft_source;
  return Event{Event::Usage{u}};
}

TEST(CallLatency, StreamLatencyStampsUsageEvents) {
  std::deque<ChatStreamItem> items;
  items.emplace_back(unexpected(ProviderError::rate_limited()));
  items.emplace_back(Event{Event::TextDelta{"a"}}); // served after a pause: the first event
  // No latency in this usage, so the stamper fills both values from its own measurements.
  items.emplace_back(usage_event(std::nullopt, std::nullopt));
  // Both values are present; the unset first-token source comes out as origin, like the
  // duration's.
  items.emplace_back(usage_event(9, 3));
  // An explicit boundary source for the first-token time is left as it is.
  items.emplace_back(usage_event(9, 3, LatencySource::boundary));
  auto start = std::chrono::steady_clock::now();
  // Index 1 makes the text delta, the first event after the error, arrive after a 40 ms pause.
  auto stamped = stamp_stream_latency(std::make_unique<SlowEvents>(std::move(items), 1), start);
  auto collected = testing::run_sync([](EventStream s) -> Task<std::vector<ChatStreamItem>> {
    std::vector<ChatStreamItem> out;
    while (auto item = co_await s->next())
      out.push_back(std::move(*item));
    co_return out;
  }(std::move(stamped)));
  std::uint64_t total = elapsed_ms(start);
  ASSERT_EQ(collected.size(), 5u);
  EXPECT_EQ(testing::item_text(collected[0]), "error: rate limited (429)");
  EXPECT_EQ(std::get<Event::TextDelta>(collected[1]->value).delta, "a");

  const UsageV2& measured = std::get<Event::Usage>(collected[2]->value).usage;
  EXPECT_EQ(measured.duration_source, LatencySource::boundary);
  EXPECT_EQ(measured.time_to_first_token_source, LatencySource::boundary);
  // The first event, not the error before it, sets the time to first token.
  EXPECT_GE(*measured.time_to_first_token_ms, 40u);
  // Both measured values count from the same start, so neither can exceed the total the test takes
  // afterwards.
  EXPECT_LE(*measured.time_to_first_token_ms, *measured.duration_ms);
  EXPECT_LE(*measured.duration_ms, total);

  const UsageV2& reported = std::get<Event::Usage>(collected[3]->value).usage;
  EXPECT_EQ(reported.duration_ms, 9u);
  EXPECT_EQ(reported.duration_source, LatencySource::origin);
  EXPECT_EQ(reported.time_to_first_token_ms, 3u);
  EXPECT_EQ(reported.time_to_first_token_source, LatencySource::origin);
  EXPECT_EQ(std::get<Event::Usage>(collected[4]->value).usage.time_to_first_token_source,
            LatencySource::boundary);
}

TEST(CallLatency, StampedStreamHoldsWhatItWasGivenToKeep) {
  // keep is moved into the stamped stream; watch shows whether anything still owns the int.
  auto keep = std::make_shared<int>(7);
  std::weak_ptr<int> watch = keep;
  std::deque<ChatStreamItem> items;
  items.emplace_back(Event{Event::TextDelta{"a"}});
  auto stamped = stamp_stream_latency(std::make_unique<testing::MemoryEvents>(std::move(items)),
                                      std::chrono::steady_clock::now(), std::move(keep));
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(testing::drain(std::move(stamped)),
            std::vector<std::string>{R"({"event":"text_delta","delta":"a"})"});
  // Once the drained stream is gone, nothing owns the int any more.
  EXPECT_TRUE(watch.expired());
}

} // namespace
} // namespace korvel
