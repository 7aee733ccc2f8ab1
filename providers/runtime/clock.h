// clock: the time source of the resilience layer. The circuit breaker reads
// the monotonic time through it and retry backoff sleeps through it, so a
// test can step time instead of waiting it out.
//
// Thread-safety: a Clock is shared by every call of a provider handle and
// must be safe to use from any thread.
#pragma once

#include "providers/runtime/runtime.h"

#include <chrono>
#include <memory>

namespace korvel {

class Clock {
public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const noexcept = 0;
  // Suspends the calling coroutine for `d`; a cancelled caller unwinds as
  // from any runtime wait.
  virtual Task<void> sleep_for(std::chrono::nanoseconds d) const = 0;
};

// The steady clock and the runtime's timers: what every handle uses.
std::shared_ptr<const Clock> monotonic_clock();

// `t + d`, held at the clock's last instant instead of overflowing: host
// timeouts may be centuries long.
inline Clock::time_point saturating_add(Clock::time_point t, std::chrono::nanoseconds d) noexcept {
  if (d.count() > 0 && t > Clock::time_point::max() - d) return Clock::time_point::max();
  return t + d;
}

} // namespace korvel
