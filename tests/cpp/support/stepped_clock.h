// A Clock for tests that moves only when told: sleeps return at once,
// advance the time by what was asked and are remembered, so backoff
// schedules and breaker cooldowns are checked exactly and without waiting.
#pragma once

#include "providers/runtime/clock.h"

#include <chrono>
#include <mutex>
#include <vector>

namespace korvel::testing {

class SteppedClock final : public Clock {
public:
  time_point now() const noexcept override {
    std::lock_guard lock(m_);
    return now_;
  }
  Task<void> sleep_for(std::chrono::nanoseconds d) const override {
    {
      std::lock_guard lock(m_);
      sleeps_.push_back(d);
      now_ += d;
    }
    co_return;
  }

  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(m_);
    now_ += d;
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(m_);
    return sleeps_;
  }

private:
  mutable std::mutex m_;
  mutable time_point now_{std::chrono::hours(1)};
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

} // namespace korvel::testing
