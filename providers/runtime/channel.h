// channel: a bounded, multi-thread async channel between producers (runtime
// coroutines, the transfer thread, anything) and one consuming coroutine.
//
// Why our own and not asio::experimental::channel: Asio 1.22's close() drops
// buffered items, and a producer that is not a coroutine (the HTTP transfer
// thread) needs "send if there is room, else tell me when there is" to pause
// a transfer instead of blocking; a consumer that is not a coroutine (the
// Python side of a stream) needs "an item if there is one, else tell me".
// Here the end of the items is explicit: finish() (or dropping the last
// Sender) queues an end behind every buffered item, so a receiver always
// drains what was sent before it sees the end.
//
// Waits complete on the waiting coroutine's own executor and honour its
// cancellation slot; the provider layer runs each call on a strand, which is
// what makes a cancellation and a completion of one wait never race.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include "providers/runtime/runtime.h"
#include "providers/runtime/spin_mutex.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

namespace korvel {

enum class SendResult { sent, full, closed };

namespace detail {

// A suspended wait, type-erased so the channel can hold waits of any
// coroutine. complete() posts the completion to the waiter's executor.
template <class R> struct ChannelWaiter {
  virtual ~ChannelWaiter() = default;
  virtual void complete(std::error_code ec, R value) = 0;
};

template <class R, class Handler> struct ChannelWaiterFor final : ChannelWaiter<R> {
  explicit ChannelWaiterFor(Handler h) : handler(std::move(h)) {}
  void complete(std::error_code ec, R value) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), ec, v = std::move(value)]() mutable {
      // Cleared on the waiter's executor, where a cancellation would be
      // emitted, so the slot's handler is never freed while it runs.
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ec, std::move(v));
    });
  }
  Handler handler;
};

template <class T> class ChannelCore : public std::enable_shared_from_this<ChannelCore<T>> {
public:
  using RecvWaiter = ChannelWaiter<std::optional<T>>;
  using SendWaiter = ChannelWaiter<bool>;

  explicit ChannelCore(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  SendResult try_send(T& item, std::function<void()>* on_room) {
    std::unique_lock lock(m_);
    if (closed_ || ended_) return SendResult::closed;
    if (recv_waiters_.empty()) {
      if (items_.size() >= capacity_) {
        if (on_room) on_room_ = std::move(*on_room);
        return SendResult::full;
      }
      high_water_ = std::max(high_water_, items_.size() + 1);
    }
    hand_over(std::move(item), lock);
    return SendResult::sent;
  }

  // Capacity is not checked: for the few items that must never be refused
  // while the receiver is there (a response head, a terminal error), and
  // for a sole producer that has checked for room.
  bool push(T item) {
    std::unique_lock lock(m_);
    if (closed_ || ended_) return false;
    hand_over(std::move(item), lock);
    return true;
  }

  void finish() {
    std::deque<std::shared_ptr<RecvWaiter>> wake;
    std::function<void()> arrived;
    {
      std::lock_guard lock(m_);
      if (ended_) return;
      ended_ = true;
      // Waiters exist only while nothing is buffered: they see the end now.
      wake.swap(recv_waiters_);
      arrived.swap(on_item_);
    }
    for (auto& w : wake)
      w->complete({}, std::nullopt);
    if (arrived) arrived();
  }

  void close() {
    std::deque<T> dropped;
    std::deque<std::pair<T, std::shared_ptr<SendWaiter>>> senders;
    std::deque<std::shared_ptr<RecvWaiter>> receivers;
    std::function<void()> room;
    std::function<void()> arrived;
    {
      std::lock_guard lock(m_);
      if (closed_) return;
      closed_ = true;
      dropped.swap(items_);
      senders.swap(send_waiters_);
      receivers.swap(recv_waiters_);
      room.swap(on_room_);
      arrived.swap(on_item_); // the receiver is the one closing: not called
    }
    for (auto& s : senders)
      s.second->complete({}, false);
    for (auto& w : receivers)
      w->complete({}, std::nullopt);
    // A paused producer is woken so that it finds the channel closed.
    if (room) room();
  }

  // 0: an item was taken into `out`; 1: nothing buffered yet; 2: ended.
  // With `on_item`, a 1 also keeps it, to be called once (on the sending
  // thread) when an item or the end arrives.
  int try_receive(std::optional<T>& out, std::function<void()>* on_item = nullptr) {
    std::function<void()> room;
    std::shared_ptr<SendWaiter> unblocked;
    {
      std::lock_guard lock(m_);
      if (items_.empty()) {
        if (ended_ || closed_) return 2;
        if (on_item && *on_item) on_item_ = std::move(*on_item);
        return 1;
      }
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      make_room(room, unblocked);
    }
    if (unblocked) unblocked->complete({}, true);
    if (room) room();
    return 0;
  }

  template <class Token> auto async_receive(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
        [self = this->shared_from_this()](auto handler) { self->start_receive(std::move(handler)); }, token);
  }

  template <class Token> auto async_send(T item, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, bool)>(
        [self = this->shared_from_this()](auto handler, T it) {
          self->start_send(std::move(handler), std::move(it));
        },
        token, std::move(item));
  }

  bool ready() const {
    std::lock_guard lock(m_);
    return !items_.empty() || ended_ || closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return items_.size();
  }
  std::size_t high_water() const {
    std::lock_guard lock(m_);
    return high_water_;
  }
  std::size_t capacity() const noexcept { return capacity_; }
  bool closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }

private:
  template <class Handler> void start_receive(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(m_);
    if (!items_.empty() || ended_ || closed_) {
      lock.unlock();
      std::optional<T> item;
      try_receive(item);
      std::make_shared<ChannelWaiterFor<std::optional<T>, Handler>>(std::move(handler))
          ->complete({}, std::move(item));
      return;
    }
    auto w = std::make_shared<ChannelWaiterFor<std::optional<T>, Handler>>(std::move(handler));
    recv_waiters_.push_back(w);
    if (slot.is_connected()) {
      slot.assign(
          [weak = this->weak_from_this(), ww = std::weak_ptr<RecvWaiter>(w)](asio::cancellation_type) {
            auto self = weak.lock();
            auto waiter = ww.lock();
            if (self && waiter) self->cancel_receive(waiter);
          });
    }
  }

  void cancel_receive(const std::shared_ptr<RecvWaiter>& w) {
    {
      std::lock_guard lock(m_);
      auto it = std::find(recv_waiters_.begin(), recv_waiters_.end(), w);
      if (it == recv_waiters_.end()) return; // already handed an item
      recv_waiters_.erase(it);
    }
    w->complete(asio::error::operation_aborted, std::nullopt);
  }

  template <class Handler> void start_send(Handler handler, T item) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<ChannelWaiterFor<bool, Handler>>(std::move(handler));
    std::unique_lock lock(m_);
    if (closed_ || ended_) {
      lock.unlock();
      w->complete({}, false);
      return;
    }
    if (!recv_waiters_.empty() || items_.size() < capacity_) {
      lock.unlock();
      bool ok = try_send(item, nullptr) == SendResult::sent;
      w->complete({}, ok);
      return;
    }
    send_waiters_.emplace_back(std::move(item), w);
    if (slot.is_connected()) {
      slot.assign(
          [weak = this->weak_from_this(), ww = std::weak_ptr<SendWaiter>(w)](asio::cancellation_type) {
            auto self = weak.lock();
            auto waiter = ww.lock();
            if (self && waiter) self->cancel_send(waiter);
          });
    }
  }

  void cancel_send(const std::shared_ptr<SendWaiter>& w) {
    std::optional<T> dropped;
    {
      std::lock_guard lock(m_);
      auto it = std::find_if(send_waiters_.begin(), send_waiters_.end(),
                             [&](const auto& p) { return p.second == w; });
      if (it == send_waiters_.end()) return;
      dropped.emplace(std::move(it->first));
      send_waiters_.erase(it);
    }
    w->complete(asio::error::operation_aborted, false);
  }

  // Gives `item` to the oldest waiting receiver, or buffers it and tells a
  // waiting poller; `lock` (held) is released first either way.
  void hand_over(T item, std::unique_lock<SpinMutex>& lock) {
    if (!recv_waiters_.empty()) {
      auto w = std::move(recv_waiters_.front());
      recv_waiters_.pop_front();
      lock.unlock();
      w->complete({}, std::optional<T>(std::move(item)));
      return;
    }
    items_.push_back(std::move(item));
    std::function<void()> arrived = std::exchange(on_item_, nullptr);
    lock.unlock();
    if (arrived) arrived();
  }

  // Resumes a waiting or paused producer only once half the room is free,
  // so a consumer just keeping pace does not wake it on every item: the
  // producer then refills in one run (m_ held).
  void make_room(std::function<void()>& room, std::shared_ptr<SendWaiter>& unblocked) {
    if (items_.size() > capacity_ / 2) return;
    if (!send_waiters_.empty()) {
      items_.push_back(std::move(send_waiters_.front().first));
      unblocked = std::move(send_waiters_.front().second);
      send_waiters_.pop_front();
    }
    if (on_room_) room.swap(on_room_);
  }

  mutable SpinMutex m_;
  const std::size_t capacity_;
  std::deque<T> items_;
  std::size_t high_water_ = 0;
  bool ended_ = false;  // the producers are done: end follows the buffered items
  bool closed_ = false; // the receiver is gone: nothing more is accepted
  std::deque<std::shared_ptr<RecvWaiter>> recv_waiters_;
  std::deque<std::pair<T, std::shared_ptr<SendWaiter>>> send_waiters_;
  std::function<void()> on_room_;
  std::function<void()> on_item_;
};

} // namespace detail

template <class T> class Receiver;

// The sending end. Copies share the channel; when the last copy is dropped
// the channel ends (as by finish()).
template <class T> class Sender {
public:
  Sender() = default;

  // Never waits. `item` is moved from only when the result is `sent`.
  SendResult try_send(T& item) const { return core_->try_send(item, nullptr); }
  // As try_send; when full, `on_room` is kept and called once (on the
  // receiving thread) when the receiver has made room or has gone away.
  SendResult try_send_or_notify(T& item, std::function<void()> on_room) const {
    return core_->try_send(item, &on_room);
  }
  // Queues past the capacity (not counted in high_water()); false only when
  // the receiver is gone.
  bool push(T item) const { return core_->push(std::move(item)); }
  // Whether the channel holds as many items as it may.
  bool full() const { return core_->size() >= core_->capacity(); }
  // Waits for room. False when the receiver is gone; throws
  // operation_aborted (as every Asio wait does) when the waiting coroutine is
  // cancelled.
  Task<bool> send(T item) const {
    auto core = core_;
    if (core->try_send(item, nullptr) == SendResult::sent) co_return true;
    co_return co_await core->async_send(std::move(item), asio::use_awaitable);
  }
  // Ends the channel after the items already sent.
  void finish() const {
    if (core_) core_->finish();
  }
  bool receiver_closed() const { return core_->closed(); }
  explicit operator bool() const noexcept { return core_ != nullptr; }

private:
  template <class U> friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  struct End {
    explicit End(std::shared_ptr<detail::ChannelCore<T>> c) : core(std::move(c)) {}
    End(const End&) = delete;
    End& operator=(const End&) = delete;
    ~End() { core->finish(); }
    std::shared_ptr<detail::ChannelCore<T>> core;
  };
  std::shared_ptr<detail::ChannelCore<T>> core_;
  std::shared_ptr<End> end_;
};

// The receiving end, for one consumer. Dropping it closes the channel:
// buffered items are discarded and producers' sends fail from then on.
template <class T> class Receiver {
public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // The next item, or nothing at the end. Throws operation_aborted when the
  // waiting coroutine is cancelled.
  Task<std::optional<T>> receive() const {
    auto core = core_;
    std::optional<T> item;
    int got = core->try_receive(item);
    if (got == 0) co_return item;
    if (got == 2) co_return std::nullopt;
    co_return co_await core->async_receive(asio::use_awaitable);
  }

  struct Polled {
    enum class State { item, empty, end } state;
    std::optional<T> item;
  };
  // Never waits: an item, "nothing yet", or the end. With `on_item`,
  // "nothing yet" also keeps it, to be called once, on the sending thread,
  // when an item or the end arrives: a consumer that is not a coroutine
  // waits this way.
  Polled try_receive(std::function<void()> on_item = nullptr) const {
    Polled p{Polled::State::empty, std::nullopt};
    int got = core_->try_receive(p.item, &on_item);
    p.state = got == 0 ? Polled::State::item : got == 1 ? Polled::State::empty : Polled::State::end;
    return p;
  }

  void close() { reset(); }
  // Whether receive() would complete at once: an item is buffered, or the
  // channel has ended or closed.
  bool ready() const { return core_->ready(); }
  std::size_t size() const { return core_->size(); }
  // The most items ever buffered at once (push() items not counted).
  std::size_t high_water() const { return core_->high_water(); }
  std::size_t capacity() const { return core_->capacity(); }
  explicit operator bool() const noexcept { return core_ != nullptr; }

private:
  template <class U> friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  void reset() {
    if (core_) core_->close();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A channel buffering at most `capacity` items (at least 1).
template <class T> std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  Sender<T> s;
  s.core_ = core;
  s.end_ = std::make_shared<typename Sender<T>::End>(core);
  Receiver<T> r;
  r.core_ = std::move(core);
  return {std::move(s), std::move(r)};
}

// Buffered items of a provider stream between its producer and its consumer.
inline constexpr std::size_t kStreamChannelCapacity = 64;

} // namespace korvel
