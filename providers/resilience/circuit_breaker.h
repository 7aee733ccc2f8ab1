// circuit_breaker: stops calling a provider that keeps failing. After
// `threshold` failed calls with no success between them the breaker opens
// for `cooldown` (its user decides which failures are the provider's);
// once the cooldown has passed it lets calls through again (half-open) until
// an outcome is recorded: a success closes it, a failure opens it for
// another full cooldown. Only a success resets the failure count.
//
// Thread-safety: shared by every call of one provider handle; each operation
// holds the breaker's mutex for a few instructions.
#pragma once

#include "providers/runtime/clock.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace korvel {

class CircuitBreaker {
public:
  static constexpr std::chrono::seconds kDefaultCooldown{30};
  static constexpr std::uint32_t kDefaultThreshold = 5;

  explicit CircuitBreaker(std::shared_ptr<const Clock> clock = monotonic_clock(),
                          std::chrono::nanoseconds cooldown = kDefaultCooldown,
                          std::uint32_t threshold = kDefaultThreshold);

  // Whether a call may go ahead now: closed, or open for at least the
  // cooldown. Changes nothing.
  bool allow() const;
  void record_success();
  void record_failure();

  // Failed calls since the last success (saturates).
  std::uint32_t consecutive_failures() const;

private:
  std::shared_ptr<const Clock> clock_;
  const std::chrono::nanoseconds cooldown_;
  const std::uint32_t threshold_;
  mutable std::mutex m_;
  std::optional<Clock::time_point> opened_at_;
  std::uint32_t consecutive_failures_ = 0;
};

} // namespace korvel
