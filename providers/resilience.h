// resilience: ResilientProvider, the decorator around every family transport
// that adds, per logical call, a circuit breaker shared by the handle's calls,
// a deadline on each attempt, bounded retries with exponential backoff, and
// for streams an idle timeout and the attempt count on every chunk.
//
// Thread-safety: shared by all calls of one handle; its only mutable state is
// the breaker, which is internally synchronised.
#pragma once

#include "providers/provider.h"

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

class ResilientProvider final : public Provider {
public:
  explicit ResilientProvider(std::shared_ptr<const Provider> inner);

  // Retries after the first attempt (default 0: one attempt only).
  ResilientProvider& set_max_retries(std::uint32_t n);
  // Deadline of one complete() attempt (default 120 s).
  ResilientProvider& set_request_timeout(std::chrono::nanoseconds d);
  // Longest silence between stream items (default 90 s); nullopt: no limit.
  ResilientProvider& set_idle_timeout(std::optional<std::chrono::nanoseconds> d);

  std::uint32_t max_retries() const noexcept { return max_retries_; }
  std::chrono::nanoseconds request_timeout() const noexcept { return request_timeout_; }
  std::optional<std::chrono::nanoseconds> idle_timeout() const noexcept { return idle_timeout_; }

  std::string slug() const override;
  Task<Result<ProviderResponse, ProviderError>> complete(ProviderRequest request) const override;
  Task<Result<ProviderStream, ProviderError>> stream(ProviderRequest request) const override;

private:
  std::shared_ptr<const Provider> inner_;
  std::uint32_t max_retries_ = 0;
  std::chrono::nanoseconds request_timeout_ = 120s;
  std::optional<std::chrono::nanoseconds> idle_timeout_ = 90s;
};

} // namespace korvel
