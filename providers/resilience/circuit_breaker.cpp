#include "providers/resilience/circuit_breaker.h"

#include <limits>

namespace korvel {

CircuitBreaker::CircuitBreaker(std::shared_ptr<const Clock> clock, std::chrono::nanoseconds cooldown,
                               std::uint32_t threshold)
    : clock_(std::move(clock)), cooldown_(cooldown), threshold_(threshold) {}

bool CircuitBreaker::allow() const {
  std::lock_guard lock(m_);
  return !opened_at_ || clock_->now() - *opened_at_ >= cooldown_;
}

void CircuitBreaker::record_success() {
  std::lock_guard lock(m_);
  consecutive_failures_ = 0;
  opened_at_.reset();
}

void CircuitBreaker::record_failure() {
  std::lock_guard lock(m_);
  // Saturating: wrapping to zero would close a breaker that never saw a success.
  if (consecutive_failures_ != std::numeric_limits<std::uint32_t>::max()) ++consecutive_failures_;
  // Every failure at or past the threshold moves the opening forward, so a
  // failed trial after the cooldown buys a whole new cooldown.
  if (consecutive_failures_ >= threshold_) opened_at_ = clock_->now();
}

std::uint32_t CircuitBreaker::consecutive_failures() const {
  std::lock_guard lock(m_);
  return consecutive_failures_;
}

} // namespace korvel
