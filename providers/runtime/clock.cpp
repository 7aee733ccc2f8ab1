/*
 * Supplies the production Clock, which reads steady-clock time and sleeps with the runtime's
 * timers; one instance is shared by every caller.
 */
#include "providers/runtime/clock.h"

namespace korvel {

namespace {

class MonotonicClock final : public Clock {
public:
  time_point now() const noexcept override { return std::chrono::steady_clock::now(); }
  Task<void> sleep_for(std::chrono::nanoseconds d) const override { return korvel::sleep_for(d); }
};

} // namespace

std::shared_ptr<const Clock> monotonic_clock() {
  // Built on the first call, with initialisation synchronised by the language; every later call
  // returns the same pointer.
  static const std::shared_ptr<const Clock> clock = std::make_shared<MonotonicClock>();
  return clock;
}

} // namespace korvel
