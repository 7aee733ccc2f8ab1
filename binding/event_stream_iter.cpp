#include "binding/event_stream_iter.h"

#include "binding/async_bridge.h"
#include "binding/errors.h"
#include "binding/py_class.h"
#include "binding/ready_awaitable.h"
#include "binding/stream_pump.h"
#include "providers/runtime/channel.h"
#include "providers/runtime/runtime.h"
#include "providers/runtime/spin_mutex.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvel::py {

namespace {

Outcome outcome_of(StreamText item) {
  if (item.error) return unexpected(Error{ErrorKind::provider, std::move(item.text)});
  return std::move(item.text);
}

Outcome end_of_stream() { return unexpected(Error{ErrorKind::stop_async_iteration, {}}); }

// Shared by the Python iterator and the producing side of the channel. `mu`
// guards everything, `rx` included.
//
// A waiting __anext__ leaves a future; the channel calls back, on the
// producing thread, when the next item or the end arrives, and that item
// goes straight to the oldest future. No task runs for a waiting consumer.
//
// Order is kept strictly: an outcome handed to a waiter is "in flight" until
// the loop settles it, and while one is, nothing younger is handed out — if
// its waiter was cancelled meanwhile it comes back to the front and goes to
// the next waiter.
struct StreamState : std::enable_shared_from_this<StreamState> {
  Receiver<StreamText> rx;
  std::shared_ptr<StreamPump> producer;
  CallCancel pump;
  SpinMutex mu;
  std::deque<Outcome> stash; // handed back by cancelled waiters
  std::deque<std::shared_ptr<Completion>> waiters;
  bool in_flight = false;
  bool finished = false;     // the channel has ended
  Shape shape = Shape::text; // how items reach Python; set before the first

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
    if (notify)
      on_item = [weak = weak_from_this()] {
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
  // take_ready(), taking mu.
  std::optional<Outcome> take_ready_now() {
    std::lock_guard lock(mu);
    return take_ready();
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
// Its loop holds the future meanwhile (async_bridge.h); closed, it lets go,
// and a wait the host no longer holds then takes its iterator with it.
PyObject* release_iterator(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyMethodDef kReleaseIterator = {"_release_iterator", release_iterator, METH_O, nullptr};

void keep_iterator_until_done(PyObject* future, PyObject* self) {
  Ref callback = Ref::steal(PyCFunction_New(&kReleaseIterator, self));
  Ref added =
      callback ? Ref::steal(PyObject_CallMethod(future, "add_done_callback", "O", callback.get())) : Ref();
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
  if (outcome) st.producer->give_back(std::move(*outcome));
  return awaitable;
}

PyObject* iter_anext(PyObject* self) {
  const std::shared_ptr<StreamState>& st = *reinterpret_cast<IterObject*>(self)->state;
  // The common case while the producer keeps ahead: an awaitable already
  // done, with no future and no trip through the event loop.
  std::optional<Outcome> ready = st->take_ready_now();
  if (ready) return hand_out(*st, std::move(*ready));
  // Caught up: what has arrived is decoded here, rather than waiting for
  // the pump's thread to do it.
  st->producer->help();
  ready = st->take_ready_now();
  if (ready) return hand_out(*st, std::move(*ready));
  std::shared_ptr<Completion> waiter = Completion::create(st->shape);
  if (!waiter) return nullptr;
  Ref future = Ref::steal(waiter->future()); // completing hands the future over
  {
    std::lock_guard lock(st->mu);
    ready = st->take_ready(); // it may have come meanwhile
    if (!ready) st->waiters.push_back(waiter);
  }
  if (ready) return hand_out(*st, std::move(*ready));
  keep_iterator_until_done(future.get(), self);
  st->serve();
  st->producer->want();
  return future.release();
}

void iter_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<IterObject*>(self);
  if (obj->state) {
    StreamState& st = **obj->state;
    // Stops the upstream transfer at once, whatever the pump task is
    // waiting for.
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

} // namespace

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
  auto [tx, rx] = make_channel<StreamText>(kStreamChannelCapacity);
  st->rx = std::move(rx);
  st->shape = shape;
  st->producer =
      std::make_shared<StreamPump>(std::move(tx), std::move(meter), call.request, std::move(provider_name));
  // The upstream request starts now, before the host begins iterating.
  st->pump = st->producer->start(handle, std::move(call.request), std::move(call.wire_headers));
  reinterpret_cast<IterObject*>(self.get())->state = new std::shared_ptr<StreamState>(std::move(st));
  return self.release();
}

} // namespace korvel::py
