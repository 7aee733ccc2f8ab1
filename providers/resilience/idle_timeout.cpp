#include "providers/resilience/idle_timeout.h"

#include "providers/runtime/clock.h"

namespace korvel {

IdleTimeout::IdleTimeout(ProviderStream inner, std::chrono::nanoseconds idle,
                         std::optional<AttemptContext> attempt)
    : inner_(std::move(inner)), idle_(idle), attempt_(std::move(attempt)),
      deadline_(saturating_add(std::chrono::steady_clock::now(), idle)) {}

Task<std::optional<StreamItem>> IdleTimeout::next() {
  if (fired_ || !inner_) co_return std::nullopt;
  if (inner_->ready()) {
    // What has arrived is taken before the deadline is looked at, so there
    // is no deadline to race (and no timer to arm) for it.
    std::optional<StreamItem> item = co_await inner_->next();
    deadline_ = saturating_add(std::chrono::steady_clock::now(), idle_);
    co_return item;
  }
  // Runs before the inner stream unwinds, so its attempt finishes as
  // cancelled rather than abandoned.
  auto cancel_attempt = [this] {
    if (attempt_) attempt_->cancel();
  };
  auto item =
      co_await with_deadline(inner_->next(), deadline_ - std::chrono::steady_clock::now(), cancel_attempt);
  if (item) {
    deadline_ = saturating_add(std::chrono::steady_clock::now(), idle_);
    co_return std::move(*item);
  }
  inner_.reset();
  fired_ = true;
  co_return StreamItem(unexpected(ProviderError::timeout(idle_)));
}

std::optional<StreamItem> IdleTimeout::poll() {
  if (fired_ || !inner_) return std::nullopt;
  std::optional<StreamItem> item = inner_->poll();
  if (item) deadline_ = saturating_add(std::chrono::steady_clock::now(), idle_);
  return item;
}

} // namespace korvel
