// resilience: ResilientProvider, the decorator around every family transport
// that adds, per logical call, a circuit breaker shared by the handle's calls
// (opened by the provider's failures only, see breaker_counts),
// a deadline on each attempt, bounded retries with exponential backoff, and
// for streams an idle timeout and the attempt count on every chunk.
//
// Thread-safety: shared by all calls of one handle; its only mutable state is
// the breaker, which is internally synchronised. Configure it before sharing.
#pragma once

#include "providers/resilience/circuit_breaker.h"
#include "providers/runtime/clock.h"
#include "providers/transport/provider.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvel {

using namespace std::chrono_literals;

// A number of seconds from a host option as a duration: raised to at least
// one millisecond (0, negatives and NaN included), clamped to the largest
// duration we represent; absent gives `fallback`.
std::chrono::nanoseconds duration_from_secs(std::optional<double> secs, std::chrono::nanoseconds fallback);

// The wait before retry number n + 1 (n retries made so far): base x 2^n,
// the multiplier held at 2^32 - 1 from n = 32 on, and never more than 30 s
// (also when the product would overflow). No jitter.
std::chrono::nanoseconds backoff_delay(std::chrono::nanoseconds base, std::uint32_t n) noexcept;

// Whether a failed attempt is worth another: RateLimited, Transport, Timeout,
// and Upstream with a status of 500 or above. Unlike the typed document's
// `retryable`, CircuitOpen is final here: an inner breaker said no.
bool should_retry(const ProviderError& error) noexcept;

// Whether a failed call counts against the breaker: only what the provider
// or the network caused — Transport (connection failures, unreadable
// answers), Timeout, RateLimited, Upstream 5xx or 408, an inner CircuitOpen.
// A caller's own rejected requests (InvalidRequest, Auth, any other 4xx) say
// nothing about the provider's health, and counting them would let one
// caller's bad requests shut the handle for every other caller.
bool breaker_counts(const ProviderError& error) noexcept;

class ResilientProvider final : public Provider {
public:
  static constexpr std::chrono::nanoseconds kBackoffBase = 200ms;
  static constexpr std::chrono::nanoseconds kMaxBackoff = 30s;
  static constexpr std::chrono::nanoseconds kDefaultRequestTimeout = 120s;
  static constexpr std::chrono::nanoseconds kDefaultIdleTimeout = 90s;
  static constexpr std::chrono::nanoseconds kOpenTimeout = 30s;

  explicit ResilientProvider(std::shared_ptr<const Provider> inner);
  // With another time source for the breaker and the backoff sleeps.
  ResilientProvider(std::shared_ptr<const Provider> inner, std::shared_ptr<const Clock> clock);

  // Retries after the first attempt (default 0: one attempt only).
  ResilientProvider& set_max_retries(std::uint32_t n);
  // Deadline of one complete() attempt (default 120 s).
  ResilientProvider& set_request_timeout(std::chrono::nanoseconds d);
  // Longest silence between stream items (default 90 s); nullopt: no limit.
  ResilientProvider& set_idle_timeout(std::optional<std::chrono::nanoseconds> d);
  // Deadline for one stream() attempt to get its stream, i.e. the answer's
  // status and headers (default 30 s). Handles keep the default.
  ResilientProvider& set_open_timeout(std::chrono::nanoseconds d);

  std::uint32_t max_retries() const noexcept { return max_retries_; }
  std::chrono::nanoseconds request_timeout() const noexcept { return request_timeout_; }
  std::optional<std::chrono::nanoseconds> idle_timeout() const noexcept { return idle_timeout_; }
  std::chrono::nanoseconds open_timeout() const noexcept { return open_timeout_; }
  // The breaker shared by every call of this provider.
  const std::shared_ptr<CircuitBreaker>& breaker() const noexcept { return breaker_; }

  std::string slug() const override;
  Task<Result<ProviderResponse, ProviderError>> complete(ProviderRequest request) const override;
  Task<Result<ProviderStream, ProviderError>> stream(ProviderRequest request) const override;

private:
  std::shared_ptr<const Provider> inner_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<CircuitBreaker> breaker_;
  std::uint32_t max_retries_ = 0;
  std::chrono::nanoseconds request_timeout_ = kDefaultRequestTimeout;
  std::optional<std::chrono::nanoseconds> idle_timeout_ = kDefaultIdleTimeout;
  std::chrono::nanoseconds open_timeout_ = kOpenTimeout;
};

} // namespace korvel
