/*
 * Wraps an inner provider so each call runs under a deadline: complete() under the configurable
 * request timeout and stream() under a fixed 30 s open timeout, each turning an expired deadline
 * into a Timeout error. It also turns host option seconds into durations.
 */
#include "providers/resilience.h"

#include <cmath>
#include <limits>

namespace korvel {

namespace {
// The deadline for one stream attempt to return its stream (not configurable).
constexpr std::chrono::nanoseconds kOpenTimeout = 30s;
} // namespace

std::chrono::nanoseconds duration_from_secs(std::optional<double> secs, std::chrono::nanoseconds fallback) {
  if (!secs) return fallback;
  double s = *secs;
  // NaN fails every comparison, so it is tested on its own; 0 or -5 both become 0.001 s, that is 1
  // ms.
  if (std::isnan(s) || s < 0.001) s = 0.001;
  // The whole seconds that fit in int64 nanoseconds, which keeps s * 1e9 below in range.
  constexpr double kMaxSecs = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
  if (s >= kMaxSecs) return std::chrono::seconds(static_cast<std::int64_t>(kMaxSecs));
  // Rounds to the nearest nanosecond: 1.5 gives 1,500,000,000 ns.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(s * 1e9)));
}

ResilientProvider::ResilientProvider(std::shared_ptr<const Provider> inner) : inner_(std::move(inner)) {}

ResilientProvider& ResilientProvider::set_max_retries(std::uint32_t n) {
  max_retries_ = n;
  return *this;
}

ResilientProvider& ResilientProvider::set_request_timeout(std::chrono::nanoseconds d) {
  request_timeout_ = d;
  return *this;
}

ResilientProvider& ResilientProvider::set_idle_timeout(std::optional<std::chrono::nanoseconds> d) {
  idle_timeout_ = d;
  return *this;
}

std::string ResilientProvider::slug() const { return inner_->slug(); }

// One attempt with its deadline; retries, the breaker and the idle timeout
// build on this.
Task<Result<ProviderResponse, ProviderError>> ResilientProvider::complete(ProviderRequest request) const {
  auto result = co_await with_deadline(inner_->complete(std::move(request)), request_timeout_);
  // An empty result means the deadline passed first, not that the inner call failed.
  if (!result) co_return unexpected(ProviderError::timeout(request_timeout_));
  co_return std::move(*result);
}

Task<Result<ProviderStream, ProviderError>> ResilientProvider::stream(ProviderRequest request) const {
  auto result = co_await with_deadline(inner_->stream(std::move(request)), kOpenTimeout);
  if (!result) co_return unexpected(ProviderError::timeout(kOpenTimeout));
  co_return std::move(*result);
}

} // namespace korvel
