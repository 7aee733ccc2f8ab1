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
#include "providers/runtime/spin_mutex.h"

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

// Event texts are written on the pump's thread and read on the Python
// thread. Freed there, every one would go back to the pump thread's malloc
// arena under that arena's lock, which the pump takes for its own
// allocations at the same moment; instead spent buffers come back, a batch
// at a time, and the pump writes the next events into them.
class TextBuffers {
 public:
  // The pump's side: a buffer for the next event's text.
  std::string take() {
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
  // The Python side (GIL held): a text that has been read.
  void give(std::string spent) {
    if (spent.capacity() > kMaxKept) return;
    spent_.push_back(std::move(spent));
    if (spent_.size() < kBatch) return;
    std::lock_guard lock(mu_);
    if (returned_.size() < kMaxReturned) {
      for (auto& s : spent_) returned_.push_back(std::move(s));
    }
    spent_.clear();
  }

 private:
  static constexpr std::size_t kBatch = 16;
  static constexpr std::size_t kMaxReturned = 2 * kStreamChannelCapacity;
  static constexpr std::size_t kMaxKept = 64 * 1024;  // a huge event's buffer is not kept

  SpinMutex mu_;
  std::vector<std::string> returned_;  // under mu_
  std::vector<std::string> mine_;      // the pump's
  std::vector<std::string> spent_;     // the Python thread's
};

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
                Sender<Item> tx, std::optional<MeterTarget> target,
                std::shared_ptr<TextBuffers> buffers) {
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
    // The rest of a decoded chunk, and room in the channel, are taken
    // without suspending: most events cost no coroutine switch.
    std::optional<ChatStreamItem> next = events->poll();
    if (!next) next = co_await events->next();
    if (!next) break;
    bool failed = !next->has_value();
    if (failed) meter.failed(next->error());
    else meter.observe(next->value());
    Item out{failed, {}};
    if (failed) {
      out.text = provider_error_text(next->error(), name);
    } else {
      out.text = buffers->take();
      append_json(out.text, next->value());
    }
    SendResult quick = tx.try_send(out);
    bool sent = quick == SendResult::sent;
    if (quick == SendResult::full) sent = co_await tx.send(std::move(out));
    // A failed send means the iterator is gone: stop reading upstream.
    if (!sent || failed) co_return;
  }
  // Recorded before the channel ends, so the sink line is written before
  // the host sees the end of the stream.
  meter.ended();
  // Returning drops `tx`, which ends the channel behind the items sent.
}

// Shared by the Python iterator and the pump's side of the channel. `mu`
// guards everything, `rx` included.
//
// A waiting __anext__ leaves a future; the channel calls back, on the pump's
// thread, when the next item or the end arrives, and that item goes straight
// to the oldest future. No task runs for a waiting consumer.
//
// Order is kept strictly: an outcome handed to a waiter is "in flight" until
// the loop settles it, and while one is, nothing younger is handed out — if
// its waiter was cancelled meanwhile it comes back to the front and goes to
// the next waiter.
struct StreamState : std::enable_shared_from_this<StreamState> {
  Receiver<Item> rx;
  CallCancel pump;
  SpinMutex mu;
  std::deque<Outcome> stash;  // handed back by cancelled waiters
  std::deque<std::shared_ptr<Completion>> waiters;
  bool in_flight = false;
  bool finished = false;  // the channel has ended
  Shape shape = Shape::text;  // how items reach Python; set before the first
  std::shared_ptr<TextBuffers> buffers = std::make_shared<TextBuffers>();

  // The next outcome there is now (mu held). With `notify`, an empty channel
  // calls serve() once something arrives.
  std::optional<Outcome> take(bool notify) {
    if (!stash.empty()) {
      Outcome out = std::move(stash.front());
      stash.pop_front();
      return out;
    }
    if (finished) return end_of_stream();
    std::function<void()> on_item;
    if (notify) on_item = [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->serve();
    };
    auto polled = rx.try_receive(std::move(on_item));
    if (polled.state == decltype(polled)::State::item) return outcome_of(std::move(*polled.item));
    if (polled.state == decltype(polled)::State::end) {
      finished = true;
      return end_of_stream();
    }
    return std::nullopt;
  }

  // The next outcome when nothing waits ahead of the caller (mu held).
  std::optional<Outcome> take_ready() {
    if (in_flight || !waiters.empty()) return std::nullopt;
    return take(false);
  }

  // Hands the next outcome to the oldest waiter, if one is due. Takes mu
  // itself; delivering takes the GIL, so never under mu (a Python thread may
  // hold the GIL while it waits for mu in __anext__).
  void serve() {
    std::shared_ptr<Completion> waiter;
    std::optional<Outcome> outcome;
    {
      std::lock_guard lock(mu);
      if (in_flight || waiters.empty()) return;
      outcome = take(true);
      if (!outcome) return;
      in_flight = true;
      waiter = std::move(waiters.front());
      waiters.pop_front();
    }
    waiter->complete(std::move(*outcome), [weak = weak_from_this()](std::optional<Outcome> back) {
      if (auto self = weak.lock()) self->settle(std::move(back));
    });
  }

  void settle(std::optional<Outcome> back) {
    {
      std::lock_guard lock(mu);
      in_flight = false;
      if (back) stash.push_front(std::move(*back));
    }
    serve();
  }
};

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

// An awaitable already done with `outcome`; its text buffer goes back to the
// pump.
PyObject* hand_out(StreamState& st, Outcome outcome) {
  PyObject* awaitable = ready_awaitable(outcome, st.shape);
  if (outcome) st.buffers->give(std::move(*outcome));
  return awaitable;
}

PyObject* iter_anext(PyObject* self) {
  const std::shared_ptr<StreamState>& st = *reinterpret_cast<IterObject*>(self)->state;
  std::optional<Outcome> ready;
  {
    std::lock_guard lock(st->mu);
    ready = st->take_ready();
  }
  // The common case while the producer keeps ahead: an awaitable already
  // done, with no future and no trip through the event loop.
  if (ready) return hand_out(*st, std::move(*ready));
  std::shared_ptr<Completion> waiter = Completion::create(st->shape);
  if (!waiter) return nullptr;
  Ref future = Ref::steal(waiter->future());  // completing hands the future over
  {
    std::lock_guard lock(st->mu);
    ready = st->take_ready();  // it may have come meanwhile
    if (!ready) st->waiters.push_back(waiter);
  }
  if (ready) return hand_out(*st, std::move(*ready));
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
                        std::move(tx), std::move(meter), st->buffers),
                   [](std::exception_ptr) {});
  reinterpret_cast<IterObject*>(self.get())->state = new std::shared_ptr<StreamState>(std::move(st));
  return self.release();
}

}  // namespace korvel::py
