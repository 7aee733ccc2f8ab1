/*
 * Passes a provider stream through unchanged while telling its attempt guard how the attempt
 * ended. Each item from next() or poll() goes to observe(), which keeps the latest usage. At the
 * first final chunk, error item or end, it finishes the guard and resets it, so the guard is
 * finished at most once.
 */
#include "providers/transport/observed_stream.h"

namespace korvel {

Task<std::optional<StreamItem>> ObservedStream::next() {
  std::optional<StreamItem> item = co_await inner_->next();
  observe(item);
  co_return item;
}

std::optional<StreamItem> ObservedStream::poll() {
  std::optional<StreamItem> item = inner_->poll();
  // An empty poll() means nothing has arrived yet, not the end, so it must not be observed as an
  // early end.
  if (item) observe(item);
  return item;
}

void ObservedStream::observe(const std::optional<StreamItem>& item) {
  if (!guard_) return;
  if (!item) {
    // The inner stream ended without its final chunk.
    guard_->finish_with(AttemptOutcome::stream_ended_early, guard_->usage(),
                        guard_->usage() ? UsageCompleteness::partial : UsageCompleteness::unavailable);
    guard_.reset();
    return;
  }
  if (!*item) {
    guard_->finish_error(item->error());
    guard_.reset();
    return;
  }
  const StreamChunk& chunk = item->value();
  if (chunk.usage) guard_->set_usage(*chunk.usage);
  if (chunk.done) {
    guard_->finish_success(chunk.usage,
                           chunk.usage ? UsageCompleteness::final : UsageCompleteness::unavailable);
    guard_.reset();
  }
}

} // namespace korvel
