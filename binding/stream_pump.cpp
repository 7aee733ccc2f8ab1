#include "binding/stream_pump.h"

#include "binding/logging_sink.h"
#include "binding/typed_call.h"
#include "core/chat/writer.h"

#include <mutex>
#include <utility>

namespace korvel::py {

namespace {

constexpr std::size_t kTextBatch = 16;
constexpr std::size_t kMaxTextsReturned = 2 * kStreamChannelCapacity;
constexpr std::size_t kMaxTextKept = 64 * 1024; // a huge event's buffer is not kept

} // namespace

std::string TextBuffers::take() {
  if (mine_.empty()) {
    std::lock_guard lock(mu_);
    mine_.swap(returned_);
  }
  if (mine_.empty()) return {};
  std::string out = std::move(mine_.back());
  mine_.pop_back();
  out.clear();
  return out;
}

void TextBuffers::give(std::string spent) {
  if (spent.capacity() > kMaxTextKept) return;
  spent_.push_back(std::move(spent));
  if (spent_.size() < kTextBatch) return;
  std::lock_guard lock(mu_);
  if (returned_.size() < kMaxTextsReturned) {
    for (auto& s : spent_)
      returned_.push_back(std::move(s));
  }
  spent_.clear();
}

StreamMeter::StreamMeter(std::optional<MeterTarget> target, const ChatRequestV1& request)
    : target_(std::move(target)) {
  if (target_) meter_.emplace(request);
}

void StreamMeter::open_failed(const ProviderError& error) {
  if (meter_) record(meter_->failed(error));
}

void StreamMeter::failed(const ProviderError& error) {
  if (meter_) record(meter_->stream_failed(error));
}

void StreamMeter::ended() {
  if (meter_) record(meter_->stream_ended());
}

void StreamMeter::dropped() {
  if (meter_) record(meter_->stream_dropped());
}

void StreamMeter::record(const CallUsage& usage) noexcept {
  {
    // The engine's reports reach Python after its locks are released:
    // delivering one takes the GIL.
    DeferLogging defer;
    target_->record(usage);
  }
  meter_.reset();
}

StreamPump::StreamPump(Sender<StreamText> tx, std::optional<MeterTarget> meter, const ChatRequestV1& request,
                       std::string provider_name)
    : meter_(std::move(meter), request), tx_(std::move(tx)), name_(std::move(provider_name)) {
  auto [bell, bell_rx] = make_channel<bool>(1);
  bell_ = std::move(bell);
  bell_rx_ = std::move(bell_rx);
}

CallCancel StreamPump::start(ProviderHandle handle, ChatRequestV1 request, HeaderMap headers) {
  return korvel::start(run(shared_from_this(), std::move(handle), std::move(request), std::move(headers)),
                       [](std::exception_ptr) {});
}

Task<void> StreamPump::run(std::shared_ptr<StreamPump> self, ProviderHandle handle, ChatRequestV1 request,
                           HeaderMap headers) {
  // However the task ends — the stream over, cancelled, or dropped with the
  // runtime — the channel ends and nobody decodes the stream once it goes
  // (`events` is declared first, so it goes last).
  EventStream events;
  struct Detach {
    StreamPump& pump;
    ~Detach() {
      std::lock_guard lock(pump.mu_);
      pump.events_ = nullptr;
      pump.finish();
    }
  } detach{*self};
  // Items are built in named locals before each co_await: g++ 12 mishandles
  // non-trivial temporaries inside co_await expressions.
  auto opened = co_await handle.stream_with(std::move(request), std::move(headers));
  if (!opened) {
    std::lock_guard lock(self->mu_);
    self->meter_.open_failed(opened.error()); // deliver() then finds it recorded
    self->deliver(ChatStreamItem(unexpected(std::move(opened).error())));
    co_return;
  }
  events = std::move(*opened);
  {
    std::lock_guard lock(self->mu_);
    self->events_ = events.get();
  }
  for (;;) {
    Fill filled;
    {
      std::lock_guard lock(self->mu_);
      filled = self->fill();
      // Waiting on the stream, the task has it to itself.
      if (filled == Fill::wait) self->events_ = nullptr;
    }
    if (filled == Fill::over) co_return;
    if (filled == Fill::full) {
      // The consumer decodes for itself once it has caught up, and rings
      // when it finds nothing it can have without waiting.
      std::optional<bool> rung = co_await self->bell_rx_.receive();
      if (!rung) co_return;
      continue;
    }
    std::optional<ChatStreamItem> next = co_await events->next();
    std::lock_guard lock(self->mu_);
    self->events_ = events.get();
    if (!next) {
      // Recorded before the channel ends, so the sink line is written
      // before the host sees the end of the stream.
      self->meter_.ended();
      self->finish();
      co_return;
    }
    // Nobody else produced meanwhile: the room fill() saw is still there.
    if (!self->deliver(std::move(*next))) co_return;
  }
}

void StreamPump::help() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (lock.owns_lock()) fill();
}

void StreamPump::want() const {
  bool ring = true;
  (void)bell_.try_send(ring);
}

StreamPump::Fill StreamPump::fill() {
  if (over_) return Fill::over;
  if (!events_) return Fill::wait;
  while (!tx_.full()) {
    std::optional<ChatStreamItem> next = events_->poll();
    if (!next) return Fill::wait;
    if (!deliver(std::move(*next))) return Fill::over;
  }
  return Fill::full;
}

bool StreamPump::deliver(ChatStreamItem item) {
  if (over_) return false;
  bool failed = !item.has_value();
  StreamText out{failed, {}};
  if (failed) {
    meter_.failed(item.error());
    out.text = provider_error_text(item.error(), name_);
  } else {
    meter_.observe(item.value());
    out.text = texts_.take();
    append_json(out.text, item.value());
  }
  // Room was checked under mu_, and only the consumer takes items meanwhile.
  bool sent = tx_.push(std::move(out));
  // A failed send means the iterator is gone: stop reading upstream.
  if (!sent || failed) finish();
  return sent && !failed;
}

void StreamPump::finish() {
  if (over_) return;
  over_ = true;
  meter_.dropped();
  tx_.finish();
  // A pump task parked while the consumer met the end goes too.
  want();
}

} // namespace korvel::py
