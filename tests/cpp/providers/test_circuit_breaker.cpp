/*
 * Drives the circuit breaker with a stepped clock. It opens on the fifth consecutive failure and
 * stays open for a 30 s cooldown. After that it lets calls through until an outcome is recorded: a
 * failed trial reopens it for a full cooldown counted from that failure, and a success resets the
 * count. Other tests set their own threshold and cooldown, and share one breaker across threads to
 * show that no failure is lost.
 */
#include "providers/resilience/circuit_breaker.h"
#include "tests/cpp/support/stepped_clock.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::SteppedClock;

TEST(CircuitBreaker, OpensAtTheThresholdAndAFailedTrialBuysAFullCooldown) {
  auto clock = std::make_shared<SteppedClock>();
  CircuitBreaker breaker(clock);
  for (int i = 0; i < 4; ++i)
    breaker.record_failure();
  EXPECT_TRUE(breaker.allow()) << "four failures keep it closed";
  breaker.record_failure();
  EXPECT_FALSE(breaker.allow());
  // One nanosecond short of the default 30 s cooldown it is still open; the next nanosecond lets
  // trials in.
  clock->advance(30s - 1ns);
  EXPECT_FALSE(breaker.allow());
  clock->advance(1ns);
  EXPECT_TRUE(breaker.allow());
  EXPECT_TRUE(breaker.allow()) << "half-open lets every call through until an outcome is recorded";

  clock->advance(10s);
  breaker.record_failure(); // the trial failed: open again, counted from now
  clock->advance(30s - 1ns);
  EXPECT_FALSE(breaker.allow());
  clock->advance(1ns);
  EXPECT_TRUE(breaker.allow());
  // Six failures: the five that opened it plus the failed trial, because opening does not reset
  // the count.
  EXPECT_EQ(breaker.consecutive_failures(), 6u);

  breaker.record_success();
  EXPECT_EQ(breaker.consecutive_failures(), 0u);
  for (int i = 0; i < 4; ++i)
    breaker.record_failure();
  EXPECT_TRUE(breaker.allow()) << "a success starts the count again";
}

TEST(CircuitBreaker, OwnThresholdAndCooldown) {
  auto clock = std::make_shared<SteppedClock>();
  // A 2 s cooldown and a threshold of 1, so the first failure opens it.
  CircuitBreaker breaker(clock, 2s, 1);
  breaker.record_failure();
  EXPECT_FALSE(breaker.allow());
  clock->advance(2s);
  EXPECT_TRUE(breaker.allow());
}

TEST(CircuitBreaker, SharedByManyThreads) {
  CircuitBreaker breaker;
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        (void)breaker.allow();
        breaker.record_failure();
      }
    });
  for (auto& t : threads)
    t.join();
  // 8 threads × 2000 failures must total exactly 16000.
  EXPECT_EQ(breaker.consecutive_failures(), static_cast<std::uint32_t>(kThreads * kEach)) << "no lost update";
  EXPECT_FALSE(breaker.allow());
  breaker.record_success();
  // A single success closes it again, however large the count.
  EXPECT_TRUE(breaker.allow());
}

} // namespace
} // namespace korvel
