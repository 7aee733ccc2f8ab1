#include "providers/resilience/attempt_count_stream.h"

namespace korvel {

Task<std::optional<StreamItem>> AttemptCountStream::next() {
  std::optional<StreamItem> item = co_await inner_->next();
  if (item && *item) (*item)->attempts = attempts_;
  co_return item;
}

} // namespace korvel
