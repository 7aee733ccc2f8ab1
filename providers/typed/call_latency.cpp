/*
 * Measures call latency on the monotonic clock and fills it into usage the provider left without
 * it. The stream wrapper notes when its first non-error event passes. As each usage event passes,
 * it reconciles that event's duration and time to first token, marking each value as
 * provider-given (origin) or measured here (boundary).
 */
#include "providers/typed/call_latency.h"

namespace korvel {

namespace {

class LatencyStampedStream final : public ChatEventStream {
public:
  LatencyStampedStream(EventStream inner, std::chrono::steady_clock::time_point start,
                       std::shared_ptr<const void> keep_alive)
      : keep_alive_(std::move(keep_alive)), inner_(std::move(inner)), start_(start) {}

  Task<std::optional<ChatStreamItem>> next() override {
    std::optional<ChatStreamItem> item = co_await inner_->next();
    observe(item);
    co_return item;
  }
  std::optional<ChatStreamItem> poll() override {
    std::optional<ChatStreamItem> item = inner_->poll();
    observe(item);
    return item;
  }

private:
  void observe(std::optional<ChatStreamItem>& item) {
    if (!item || !*item) return;
    // Set once, by the first successful item from either next() or poll(), so a later usage event
    // can report it.
    if (!first_) first_ = elapsed_ms(start_);
    if (auto* usage = std::get_if<ChatStreamEventV1::Usage>(&item->value().value)) stamp(usage->usage);
  }

  void stamp(UsageV2& usage) const {
    reconcile_duration(usage, elapsed_ms(start_));
    // A provider value is kept and only labelled origin, while the measured first-event time fills
    // only a missing one. For example, first event at 120 ms and usage at 900 ms gives 120 and
    // duration 900, both boundary.
    if (usage.time_to_first_token_ms) {
      if (!usage.time_to_first_token_source) usage.time_to_first_token_source = LatencySource::origin;
    } else if (first_) {
      usage.time_to_first_token_ms = *first_;
      usage.time_to_first_token_source = LatencySource::boundary;
    }
  }

  // Declared first so it is released last, after the stream that may use it.
  std::shared_ptr<const void> keep_alive_;
  EventStream inner_;
  std::chrono::steady_clock::time_point start_;
  std::optional<std::uint64_t> first_;
};

} // namespace

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  // A negative difference is clamped to zero before the cast, so the unsigned result never wraps.
  if (elapsed.count() < 0) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::uint64_t>(ms);
}

void reconcile_duration(UsageV2& usage, std::uint64_t elapsed) {
  if (!usage.duration_ms) {
    usage.duration_ms = elapsed;
    usage.duration_source = LatencySource::boundary;
  } else if (!usage.duration_source) {
    usage.duration_source = LatencySource::origin;
  }
}

EventStream stamp_stream_latency(EventStream stream, std::chrono::steady_clock::time_point start,
                                 std::shared_ptr<const void> keep_alive) {
  return std::make_unique<LatencyStampedStream>(std::move(stream), start, std::move(keep_alive));
}

} // namespace korvel
