/*
 * Forwards each awaited item through the same stamping that poll() uses.
 */
#include "providers/resilience/attempt_count_stream.h"

namespace korvel {

Task<std::optional<StreamItem>> AttemptCountStream::next() {
  std::optional<StreamItem> item = co_await inner_->next();
  co_return stamped(std::move(item));
}

} // namespace korvel
