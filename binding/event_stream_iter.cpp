#include "binding/event_stream_iter.h"

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "binding/async_bridge.h"
#include "binding/errors.h"
#include "core/chat/writer.h"
#include "providers/channel.h"
#include "providers/runtime.h"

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

Task<void> pump(ProviderHandle handle, ChatRequestV1 request, HeaderMap headers, std::string name,
                Sender<Item> tx) {
  // Items are built in named locals before each co_await: g++ 12 mishandles
  // non-trivial temporaries inside co_await expressions.
  auto opened = co_await handle.stream_with(std::move(request), std::move(headers));
  if (!opened) {
    Item failure{true, provider_error_text(opened.error(), name)};
    co_await tx.send(std::move(failure));
    co_return;
  }
  EventStream events = std::move(*opened);
  for (;;) {
    std::optional<ChatStreamItem> next = co_await events->next();
    if (!next) break;
    bool failed = !next->has_value();
    Item out{failed, failed ? provider_error_text(next->error(), name) : to_json_text(next->value())};
    bool sent = co_await tx.send(std::move(out));
    // A failed send means the iterator is gone: stop reading upstream.
    if (!sent || failed) co_return;
  }
  // Returning drops `tx`, which ends the channel behind the items sent.
}

// Shared by the Python iterator and its drain task. `mu` guards everything
// but `rx`, which only one side uses at a time: the Python thread polls it
// only while no drain task exists.
struct StreamState : std::enable_shared_from_this<StreamState> {
  Receiver<Item> rx;
  CallCancel pump;
  std::mutex mu;
  std::deque<Outcome> stash;  // received with no waiter to take them
  std::deque<std::shared_ptr<Completion>> waiters;
  bool draining = false;
  bool finished = false;  // the channel has ended
  CallCancel drain;

  using Pairs = std::vector<std::pair<std::shared_ptr<Completion>, Outcome>>;

  // Matches waiters with stashed outcomes, oldest first (mu held).
  Pairs match() {
    Pairs out;
    while (!waiters.empty() && !stash.empty()) {
      out.emplace_back(std::move(waiters.front()), std::move(stash.front()));
      waiters.pop_front();
      stash.pop_front();
    }
    if (finished && stash.empty()) {
      for (auto& w : waiters) out.emplace_back(std::move(w), end_of_stream());
      waiters.clear();
    }
    return out;
  }

  void deliver(Pairs pairs) {
    for (auto& [waiter, outcome] : pairs) {
      std::weak_ptr<StreamState> weak = weak_from_this();
      waiter->complete(std::move(outcome), [weak](Outcome back) {
        if (auto self = weak.lock()) self->requeue(std::move(back));
      });
    }
  }

  // An outcome whose waiter was cancelled before it arrived: it is still the
  // oldest, so it goes first to the next waiter.
  void requeue(Outcome outcome) {
    Pairs pairs;
    {
      std::lock_guard lock(mu);
      stash.push_front(std::move(outcome));
      pairs = match();
    }
    deliver(std::move(pairs));
  }
};

Task<void> drain(std::shared_ptr<StreamState> st) {
  for (;;) {
    StreamState::Pairs pairs;
    bool idle;
    {
      std::lock_guard lock(st->mu);
      pairs = st->match();
      idle = st->waiters.empty();
      if (idle) st->draining = false;
    }
    // Delivering takes the GIL, so never under `mu`: a Python thread may
    // hold the GIL while it waits for `mu` in __anext__.
    st->deliver(std::move(pairs));
    if (idle) co_return;
    std::optional<Item> item = co_await st->rx.receive();
    std::lock_guard lock(st->mu);
    if (item) st->stash.push_back(outcome_of(std::move(*item)));
    else st->finished = true;
  }
}

struct IterObject {
  PyObject ob_base;
  std::shared_ptr<StreamState>* state;
};

StreamState& state_of(PyObject* self) { return **reinterpret_cast<IterObject*>(self)->state; }

PyObject* iter_aiter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyObject* iter_anext(PyObject* self) {
  std::shared_ptr<StreamState> st = *reinterpret_cast<IterObject*>(self)->state;
  std::shared_ptr<Completion> waiter = Completion::create();
  if (!waiter) return nullptr;
  Ref future = Ref::steal(waiter->future());  // completing hands the future over
  std::optional<Outcome> ready;
  bool start_drain = false;
  {
    std::lock_guard lock(st->mu);
    if (!st->draining && st->waiters.empty()) {
      if (!st->stash.empty()) {
        ready = std::move(st->stash.front());
        st->stash.pop_front();
      } else if (st->finished) {
        ready = end_of_stream();
      } else {
        auto polled = st->rx.try_receive();
        if (polled.state == decltype(polled)::State::item) ready = outcome_of(std::move(*polled.item));
        else if (polled.state == decltype(polled)::State::end) {
          st->finished = true;
          ready = end_of_stream();
        }
      }
    }
    if (!ready) {
      st->waiters.push_back(waiter);
      if (!st->draining) st->draining = start_drain = true;
    }
  }
  if (ready) {
    waiter->complete_here(std::move(*ready));
  } else if (start_drain) {
    std::weak_ptr<StreamState> weak = st;
    CallCancel handle = start(drain(st), [weak](std::exception_ptr failed) {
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
    std::lock_guard lock(st->mu);
    st->drain = handle;
  }
  return future.release();
}

void iter_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* obj = reinterpret_cast<IterObject*>(self);
  if (obj->state) {
    StreamState& st = **obj->state;
    // Stops the upstream transfer at once, even if the pump is waiting for
    // bytes rather than for room in the channel.
    st.pump.cancel();
    CallCancel drain_task;
    {
      std::lock_guard lock(st.mu);
      drain_task = st.drain;
    }
    drain_task.cancel();
    delete std::exchange(obj->state, nullptr);
  }
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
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
  // Process-wide and never freed, like every class of the module.
  static PyObject* type = nullptr;
  if (type) return type;
  PyObject* made = PyType_FromSpec(&kSpec);
  if (type) Py_XDECREF(made);
  else type = made;
  return type;
}

PyObject* start_event_stream(const ProviderHandle& handle, TypedCall call, std::string provider_name) {
  PyObject* type = event_stream_iter_type();
  if (!type) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  Ref self = Ref::steal(alloc(reinterpret_cast<PyTypeObject*>(type), 0));
  if (!self) return nullptr;
  auto st = std::make_shared<StreamState>();
  auto [tx, rx] = make_channel<Item>(kStreamChannelCapacity);
  st->rx = std::move(rx);
  // The upstream request starts now, before the host begins iterating.
  st->pump = start(pump(handle, std::move(call.request), std::move(call.wire_headers), std::move(provider_name),
                        std::move(tx)),
                   [](std::exception_ptr) {});
  reinterpret_cast<IterObject*>(self.get())->state = new std::shared_ptr<StreamState>(std::move(st));
  return self.release();
}

}  // namespace korvel::py
