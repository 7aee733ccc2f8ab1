/*
 * Forwards the inner stream's items while reporting the attempt's end through the guard exactly
 * once: an early end, an error item or the done chunk each send one finish record and drop the
 * guard, after which items pass straight through.
 */
#include "providers/stream/observed_stream.h"

namespace korvel {

Task<std::optional<StreamItem>> ObservedStream::next() {
  std::optional<StreamItem> item = co_await inner_->next();
  if (!guard_) co_return item;
  if (!item) {
    // The inner stream ended without its final chunk.
    guard_->finish_with(AttemptOutcome::stream_ended_early, guard_->usage(),
                        guard_->usage() ? UsageCompleteness::partial : UsageCompleteness::unavailable);
    guard_.reset();
    co_return item;
  }
  if (!*item) {
    guard_->finish_error(item->error());
    guard_.reset();
    co_return item;
  }
  const StreamChunk& chunk = item->value();
  // Keeping each chunk's usage on the guard lets an early end report it as partial.
  if (chunk.usage) guard_->set_usage(*chunk.usage);
  if (chunk.done) {
    guard_->finish_success(chunk.usage, chunk.usage ? UsageCompleteness::final : UsageCompleteness::unavailable);
    guard_.reset();
  }
  co_return item;
}

}  // namespace korvel
