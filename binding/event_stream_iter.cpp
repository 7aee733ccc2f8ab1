#include "binding/event_stream_iter.h"

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "binding/async_bridge.h"
#include "binding/errors.h"
#include "binding/py_class.h"
#include "binding/ready_awaitable.h"
#include "core/chat/writer.h"
#include "providers/runtime/channel.h"
#include "providers/runtime/runtime.h"

namespace korvel::py {

namespace {

// One channel item: an event's JSON text or an error's text.
struct Item {
  bool error = false;
  std::string text;
};

Outcome outcome_of(Item item) {
  if (item.error) return unexpected(Error{ErrorKind::provider, std::move(item.text)});
  return std::move(item.text);
}

Outcome end_of_stream() { return unexpected(Error{ErrorKind::stop_async_iteration, {}}); }

// Records a metered stream's usage exactly once: at its end, or, if the pump
// is dropped first (the iterator went away, or the runtime stopped), as a
// dropped stream when the pump's frame goes.
class StreamMeter {
 public:
  StreamMeter(std::optional<MeterTarget> target, const ChatRequestV1& request) : target_(std::move(target)) {
    if (target_) meter_.emplace(request);
  }
  ~StreamMeter() {
    if (meter_) record(meter_->stream_dropped());
  }
  StreamMeter(const StreamMeter&) = delete;
  StreamMeter& operator=(const StreamMeter&) = delete;

  void observe(const ChatStreamEventV1& event) {
    if (meter_) meter_->observe(event);
  }
  void open_failed(const ProviderError& error) {
    if (meter_) record(meter_->failed(error));
  }
  void failed(const ProviderError& error) {
    if (meter_) record(meter_->stream_failed(error));
  }
  void ended() {
    if (meter_) record(meter_->stream_ended());
  }

 private:
  void record(const CallUsage& usage) noexcept {
    record_call_usage(*target_, usage);
    meter_.reset();
  }

  std::optional<MeterTarget> target_;
  std::optional<CallMeter> meter_;  // reset once recorded
};

Task<void> pump(ProviderHandle handle, ChatRequestV1 request, HeaderMap headers, std::string name,
                Sender<Item> tx, std::optional<MeterTarget> target) {
  StreamMeter meter(std::move(target), request);
  // Items are built in named locals before each co_await: g++ 12 mishandles
  // non-trivial temporaries inside co_await expressions.
  auto opened = co_await handle.stream_with(std::move(request), std::move(headers));
  if (!opened) {
    meter.open_failed(opened.error());
    Item failure{true, provider_error_text(opened.error(), name)};
    co_await tx.send(std::move(failure));
    co_return;
  }
  EventStream events = std::move(*opened);
  for (;;) {
    std::optional<ChatStreamItem> next = co_await events->next();
    if (!next) break;
    bool failed = !next->has_value();
    if (failed) meter.failed(next->error());
    else meter.observe(next->value());
    Item out{failed, failed ? provider_error_text(next->error(), name) : to_json_text(next->value())};
    bool sent = co_await tx.send(std::move(out));
    // A failed send means the iterator is gone: stop reading upstream.
    if (!sent || failed) co_return;
  }
  // Recorded before the channel ends, so the sink line is written before
  // the host sees the end of the stream.
  meter.ended();
  // Returning drops `tx`, which ends the channel behind the items sent.
}

struct StreamState;
Task<void> drain(std::shared_ptr<StreamState> st);

// Shared by the Python iterator and its drain task. `mu` guards everything
// but `rx`, which only one side uses at a time: the Python thread polls it
// only while no drain task exists.
//
// Order is kept strictly: an outcome handed to a waiter is "in flight" until
// the loop settles it, and while one is, nothing younger is handed out — if
// its waiter was cancelled meanwhile it comes back to the front and goes to
// the next waiter.
struct StreamState : std::enable_shared_from_this<StreamState> {
  Receiver<Item> rx;
  CallCancel pump;
  std::mutex mu;
  std::deque<Outcome> stash;  // received, not yet handed out
  std::deque<std::shared_ptr<Completion>> waiters;
  bool in_flight = false;
  bool draining = false;
  bool finished = false;  // the channel has ended
  Shape shape = Shape::text;  // how items reach Python; set before the first
  CallCancel drain_task;

  // The next hand-out, if one is due (mu held).
  std::optional<std::pair<std::shared_ptr<Completion>, Outcome>> next_pair() {
    if (in_flight || waiters.empty()) return std::nullopt;
    std::optional<Outcome> outcome;
    if (!stash.empty()) {
      outcome = std::move(stash.front());
      stash.pop_front();
    } else if (finished) {
      outcome = end_of_stream();
    } else {
      return std::nullopt;
    }
    in_flight = true;
    auto waiter = std::move(waiters.front());
    waiters.pop_front();
    return std::make_pair(std::move(waiter), std::move(*outcome));
  }

  // Whether a drain task must receive for the waiters (mu held).
  bool needs_items() const { return !finished && stash.size() < waiters.size(); }

  // Hands out what is due and keeps a drain running while waiters need
  // items. Takes mu itself; delivering takes the GIL, so never under mu (a
  // Python thread may hold the GIL while it waits for mu in __anext__).
  void serve() {
    std::optional<std::pair<std::shared_ptr<Completion>, Outcome>> pair;
    bool start_drain = false;
    {
      std::lock_guard lock(mu);
      pair = next_pair();
      if (!draining && needs_items()) draining = start_drain = true;
    }
    if (pair) {
      std::weak_ptr<StreamState> weak = weak_from_this();
      pair->first->complete(std::move(pair->second), [weak](std::optional<Outcome> back) {
        if (auto self = weak.lock()) self->settle(std::move(back));
      });
    }
    if (start_drain) launch_drain();
  }

  void settle(std::optional<Outcome> back) {
    {
      std::lock_guard lock(mu);
      in_flight = false;
      if (back) stash.push_front(std::move(*back));
    }
    serve();
  }

  void launch_drain() {
    std::weak_ptr<StreamState> weak = weak_from_this();
    CallCancel handle = start(drain(shared_from_this()), [weak](std::exception_ptr failed) {
      if (!failed) return;
      // Cancelled (the iterator is gone, or the runtime is stopping): every
      // waiter still pending ends the iteration instead of hanging.
      auto self = weak.lock();
      if (!self) return;
      std::deque<std::shared_ptr<Completion>> left;
      {
        std::lock_guard lock(self->mu);
        left.swap(self->waiters);
        self->draining = false;
      }
      for (auto& w : left) w->complete(end_of_stream());
    });
    std::lock_guard lock(mu);
    drain_task = handle;
  }
};

Task<void> drain(std::shared_ptr<StreamState> st) {
  for (;;) {
    {
      std::lock_guard lock(st->mu);
      if (!st->needs_items()) {
        st->draining = false;
        break;
      }
    }
    std::optional<Item> item = co_await st->rx.receive();
    {
      std::lock_guard lock(st->mu);
      if (item) st->stash.push_back(outcome_of(std::move(*item)));
      else st->finished = true;
    }
    st->serve();
  }
  st->serve();
}

struct IterObject {
  PyObject ob_base;
  std::shared_ptr<StreamState>* state;
};


// A waiting __anext__ keeps its iterator alive until it is done, as an
// async generator's does: `await anext(provider.stream_json(...))` drops the
// iterator the moment __anext__ returns, and its drop would cancel the wait.
PyObject* release_iterator(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyMethodDef kReleaseIterator = {"_release_iterator", release_iterator, METH_O, nullptr};

void keep_iterator_until_done(PyObject* future, PyObject* self) {
  Ref callback = Ref::steal(PyCFunction_New(&kReleaseIterator, self));
  Ref added = callback ? Ref::steal(PyObject_CallMethod(future, "add_done_callback", "O", callback.get())) : Ref();
  // Without it the call still works while the iterator lives.
  if (!added) PyErr_Clear();
}

PyObject* iter_aiter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// The next outcome when nothing waits ahead of this call, so whatever is
// buffered is its (mu held).
std::optional<Outcome> take_ready(StreamState& st) {
  if (st.in_flight || st.draining || !st.waiters.empty()) return std::nullopt;
  if (!st.stash.empty()) {
    Outcome out = std::move(st.stash.front());
    st.stash.pop_front();
    return out;
  }
  if (st.finished) return end_of_stream();
  auto polled = st.rx.try_receive();
  if (polled.state == decltype(polled)::State::item) return outcome_of(std::move(*polled.item));
  if (polled.state == decltype(polled)::State::end) {
    st.finished = true;
    return end_of_stream();
  }
  return std::nullopt;
}

PyObject* iter_anext(PyObject* self) {
  const std::shared_ptr<StreamState>& st = *reinterpret_cast<IterObject*>(self)->state;
  std::optional<Outcome> ready;
  {
    std::lock_guard lock(st->mu);
    ready = take_ready(*st);
  }
  // The common case while the producer keeps ahead: an awaitable already
  // done, with no future and no trip through the event loop.
  if (ready) return ready_awaitable(*ready, st->shape);
  std::shared_ptr<Completion> waiter = Completion::create(st->shape);
  if (!waiter) return nullptr;
  Ref future = Ref::steal(waiter->future());  // completing hands the future over
  {
    std::lock_guard lock(st->mu);
    ready = take_ready(*st);  // it may have come meanwhile
    if (!ready) st->waiters.push_back(waiter);
  }
  if (ready) return ready_awaitable(*ready, st->shape);
  keep_iterator_until_done(future.get(), self);
  st->serve();
  return future.release();
}

void iter_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<IterObject*>(self);
  if (obj->state) {
    StreamState& st = **obj->state;
    // Stops the upstream transfer at once, even if the pump is waiting for
    // bytes rather than for room in the channel.
    st.pump.cancel();
    CallCancel drain_task;
    {
      std::lock_guard lock(st.mu);
      drain_task = st.drain_task;
    }
    drain_task.cancel();
    delete std::exchange(obj->state, nullptr);
  }
  free_instance(self);
}

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc)},
    {Py_am_aiter, reinterpret_cast<void*>(iter_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(iter_anext)},
    {0, nullptr},
};

PyType_Spec kSpec = {"korvel_gateway.TypedEventStreamIter", sizeof(IterObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

PyObject* event_stream_iter_type() {
  static PyObject* type = nullptr;
  return class_once(type, kSpec);
}

PyObject* start_event_stream(const ProviderHandle& handle, TypedCall call, std::string provider_name,
                             std::optional<MeterTarget> meter, Shape shape) {
  PyObject* type = event_stream_iter_type();
  if (!type) return nullptr;
  Ref self = Ref::steal(alloc_instance(type));
  if (!self) return nullptr;
  auto st = std::make_shared<StreamState>();
  auto [tx, rx] = make_channel<Item>(kStreamChannelCapacity);
  st->rx = std::move(rx);
  st->shape = shape;
  // The upstream request starts now, before the host begins iterating.
  st->pump = start(pump(handle, std::move(call.request), std::move(call.wire_headers), std::move(provider_name),
                        std::move(tx), std::move(meter)),
                   [](std::exception_ptr) {});
  reinterpret_cast<IterObject*>(self.get())->state = new std::shared_ptr<StreamState>(std::move(st));
  return self.release();
}

}  // namespace korvel::py
