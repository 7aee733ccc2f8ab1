#include "providers/resilience/resilience.h"

#include "providers/resilience/attempt_count_stream.h"
#include "providers/resilience/idle_timeout.h"

#include <cmath>
#include <limits>

namespace korvel {

namespace {

// What a logical call's successful attempt hands back.
template <class T> struct Delivered {
  T value;
  std::uint32_t attempts;
  std::optional<AttemptContext> context; // the successful attempt's, when observed
};

struct RetryPolicy {
  std::chrono::nanoseconds deadline;
  std::uint32_t max_retries;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<CircuitBreaker> breaker;
};

// The attempts of one logical call. `call(request)` starts one attempt of
// the inner provider. The breaker is asked once before the first attempt and
// told one outcome at the end, unless the call failed for a reason of the
// caller's own (breaker_counts); retries inside the call neither ask nor
// tell it.
template <class T, class Call>
Task<Result<Delivered<T>, ProviderError>> run_attempts(ProviderRequest request, Call call,
                                                       RetryPolicy policy) {
  if (!policy.breaker->allow()) co_return unexpected(ProviderError::circuit_open());
  for (std::uint32_t n = 0;; ++n) {
    const bool last = n >= policy.max_retries;
    // Each attempt has its own cancellation node, so cancelling one on its
    // deadline leaves the call and later attempts alone.
    std::optional<AttemptContext> context;
    if (request.attempt) context = request.attempt->fresh_call();
    ProviderRequest attempt = last ? std::move(request) : ProviderRequest(request);
    attempt.attempt = context;
    // Runs before the attempt unwinds, so the attempt reports itself cancelled.
    auto cancel_attempt = [&context] {
      if (context) context->cancel();
    };
    auto outcome = co_await with_deadline(call(std::move(attempt)), policy.deadline, cancel_attempt);
    Result<T, ProviderError> result =
        outcome ? std::move(*outcome)
                : Result<T, ProviderError>(unexpected(ProviderError::timeout(policy.deadline)));
    if (result) {
      policy.breaker->record_success();
      std::uint32_t attempts = n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
      co_return Delivered<T>{std::move(*result), attempts, std::move(context)};
    }
    if (!last && should_retry(result.error())) {
      co_await policy.clock->sleep_for(backoff_delay(ResilientProvider::kBackoffBase, n));
      continue;
    }
    if (breaker_counts(result.error())) policy.breaker->record_failure();
    co_return unexpected(std::move(result).error());
  }
}

} // namespace

std::chrono::nanoseconds duration_from_secs(std::optional<double> secs, std::chrono::nanoseconds fallback) {
  if (!secs) return fallback;
  double s = *secs;
  if (std::isnan(s) || s < 0.001) s = 0.001;
  constexpr double kMaxSecs = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
  if (s >= kMaxSecs) return std::chrono::seconds(static_cast<std::int64_t>(kMaxSecs));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(s * 1e9)));
}

std::chrono::nanoseconds backoff_delay(std::chrono::nanoseconds base, std::uint32_t n) noexcept {
  const std::int64_t multiplier = n >= 32 ? std::int64_t{0xFFFF'FFFF} : std::int64_t{1} << n;
  const std::int64_t cap = std::chrono::nanoseconds(ResilientProvider::kMaxBackoff).count();
  const std::int64_t b = base.count();
  if (b <= 0) return std::chrono::nanoseconds(0);
  if (b > cap / multiplier) return ResilientProvider::kMaxBackoff; // also where the product would overflow
  return std::chrono::nanoseconds(b * multiplier);
}

bool should_retry(const ProviderError& error) noexcept {
  if (const auto* up = std::get_if<ProviderError::Upstream>(&error.value)) return up->status >= 500;
  return error.is<ProviderError::RateLimited>() || error.is<ProviderError::Transport>() ||
         error.is<ProviderError::Timeout>();
}

bool breaker_counts(const ProviderError& error) noexcept {
  if (const auto* up = std::get_if<ProviderError::Upstream>(&error.value))
    return up->status >= 500 || up->status == 408;
  return error.is<ProviderError::RateLimited>() || error.is<ProviderError::Transport>() ||
         error.is<ProviderError::Timeout>() || error.is<ProviderError::CircuitOpen>();
}

ResilientProvider::ResilientProvider(std::shared_ptr<const Provider> inner)
    : ResilientProvider(std::move(inner), monotonic_clock()) {}

ResilientProvider::ResilientProvider(std::shared_ptr<const Provider> inner,
                                     std::shared_ptr<const Clock> clock)
    : inner_(std::move(inner)), clock_(std::move(clock)), breaker_(std::make_shared<CircuitBreaker>(clock_)) {
}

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

ResilientProvider& ResilientProvider::set_open_timeout(std::chrono::nanoseconds d) {
  open_timeout_ = d;
  return *this;
}

std::string ResilientProvider::slug() const { return inner_->slug(); }

Task<Result<ProviderResponse, ProviderError>> ResilientProvider::complete(ProviderRequest request) const {
  auto call = [inner = inner_](ProviderRequest r) { return inner->complete(std::move(r)); };
  // Named, not a braced temporary inside co_await: g++ 12 destroys such a
  // temporary twice.
  RetryPolicy policy{request_timeout_, max_retries_, clock_, breaker_};
  auto delivered =
      co_await run_attempts<ProviderResponse>(std::move(request), std::move(call), std::move(policy));
  if (!delivered) co_return unexpected(std::move(delivered).error());
  ProviderResponse response = std::move(delivered->value);
  response.attempts = delivered->attempts;
  co_return response;
}

// The open timeout covers only the wait for the stream itself (the answer's
// head); reading it is watched by the idle timeout. Failures while reading
// are the consumer's to see: they are neither retried nor told to the breaker.
Task<Result<ProviderStream, ProviderError>> ResilientProvider::stream(ProviderRequest request) const {
  auto call = [inner = inner_](ProviderRequest r) { return inner->stream(std::move(r)); };
  RetryPolicy policy{open_timeout_, max_retries_, clock_, breaker_};
  auto delivered =
      co_await run_attempts<ProviderStream>(std::move(request), std::move(call), std::move(policy));
  if (!delivered) co_return unexpected(std::move(delivered).error());
  ProviderStream stream =
      std::make_unique<AttemptCountStream>(std::move(delivered->value), delivered->attempts);
  if (idle_timeout_)
    stream = std::make_unique<IdleTimeout>(std::move(stream), *idle_timeout_, std::move(delivered->context));
  co_return stream;
}

} // namespace korvel
