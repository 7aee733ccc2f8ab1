#include "binding/async_bridge.h"

#include "binding/gil.h"
#include "binding/json_values.h"
#include "binding/values.h"

#include <atomic>

namespace korvel::py {

namespace {

std::atomic<bool> g_python_alive{true};

// How far ahead the timer that holds a waiting future is set: beyond any
// wait. It is cancelled as soon as the future is done.
constexpr double kHoldSecs = 1e9;

// The timer's callback: holding its argument is all it is for.
PyObject* hold(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyMethodDef kHold = {"_korvel_hold", hold, METH_O, nullptr};

PyObject* hold_function() {
  static PyObject* function = nullptr; // made once, under the GIL, and kept
  if (!function) function = PyCFunction_New(&kHold, nullptr);
  return function;
}

// One completion in flight to the loop: the future and the C++ outcome. The
// Python value is built on the loop's thread, where it may also turn out
// that the future was cancelled meanwhile and the outcome must go back.
struct Delivery {
  Ref future;
  Outcome outcome;
  Settled settled; // taken when the delivery runs
  Shape shape;
};

// A delivery the loop never ran (it was closed, or refused the call) hands
// its outcome back as it goes.
void destroy_delivery(PyObject* capsule) {
  auto* d = static_cast<Delivery*>(PyCapsule_GetPointer(capsule, "korvel.delivery"));
  if (!d) {
    PyErr_Clear();
    return;
  }
  if (d->settled) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Settled settled = std::move(d->settled);
    d->settled = nullptr;
    settled(std::move(d->outcome));
    PyErr_Restore(type, value, traceback);
  }
  delete d;
}

// Sets the future unless it is already done (set_result on a cancelled
// future raises InvalidStateError).
PyObject* deliver(PyObject* future, Outcome& outcome, Settled& settled, Shape shape) {
  Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get())) {
    if (settled) settled(std::move(outcome));
    Py_RETURN_NONE;
  }
  bool is_error = false;
  Ref value = Ref::steal(outcome_value(outcome, shape, is_error));
  if (!value) return nullptr;
  PyObject* r = PyObject_CallMethod(future, is_error ? "set_exception" : "set_result", "O", value.get());
  if (settled) settled(std::nullopt);
  return r;
}

// call_soon_threadsafe's callback: runs the delivery on the loop's thread.
PyObject* run_delivery(PyObject* capsule, PyObject*) {
  auto* d = static_cast<Delivery*>(PyCapsule_GetPointer(capsule, "korvel.delivery"));
  if (!d) return nullptr;
  Settled settled = std::move(d->settled);
  d->settled = nullptr;
  return deliver(d->future.get(), d->outcome, settled, d->shape);
}

PyMethodDef kRunDelivery = {"_korvel_deliver", run_delivery, METH_NOARGS, nullptr};

PyMethodDef kDoneCallback = {"_korvel_done", nullptr, METH_O, nullptr};

void destroy_capsule(PyObject* capsule) {
  delete static_cast<std::weak_ptr<Completion>*>(PyCapsule_GetPointer(capsule, "korvel.completion"));
}

} // namespace

PyObject* outcome_value(const Outcome& outcome, Shape shape, bool& is_error) {
  is_error = !outcome.has_value();
  if (is_error) return new_exception(outcome.error());
  return shape == Shape::json ? python_value_of_json(*outcome) : new_str(*outcome);
}

bool python_alive() noexcept { return g_python_alive.load(std::memory_order_acquire); }
void mark_python_finalizing() noexcept { g_python_alive.store(false, std::memory_order_release); }

std::shared_ptr<Completion> Completion::create(Shape shape) {
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  // get_running_loop raises RuntimeError("no running event loop") for us.
  Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  PyObject* holder = hold_function();
  if (!holder) return nullptr;
  Ref timer =
      Ref::steal(PyObject_CallMethod(loop.get(), "call_later", "dOO", kHoldSecs, holder, future.get()));
  if (!timer) return nullptr;
  auto drop_timer = [&timer] {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref r = Ref::steal(PyObject_CallMethod(timer.get(), "cancel", nullptr));
    if (!r) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
  };

  std::shared_ptr<Completion> c(new Completion());
  c->shape_ = shape;
  c->future_ = Ref::steal(PyWeakref_NewRef(future.get(), nullptr));
  c->weak_ = bool(c->future_);
  if (!c->future_) {
    // A future without weak references: held here, as the loop cannot be
    // relied on to let go of it.
    PyErr_Clear();
    c->future_ = future;
  }

  // The callback holds only a weak reference to the completion: a finished
  // task must not be kept alive by a future the host still holds. It holds
  // the timer, to cancel it.
  Ref capsule =
      Ref::steal(PyCapsule_New(new std::weak_ptr<Completion>(c), "korvel.completion", destroy_capsule));
  Ref self = capsule ? Ref::steal(PyTuple_Pack(2, capsule.get(), timer.get())) : Ref();
  static PyMethodDef def = [] {
    PyMethodDef d = kDoneCallback;
    d.ml_meth = &Completion::done_callback;
    return d;
  }();
  Ref callback = self ? Ref::steal(PyCFunction_NewEx(&def, self.get(), nullptr)) : Ref();
  Ref r = callback ? Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()))
                   : Ref();
  if (!r) {
    drop_timer();
    return nullptr;
  }
  return c;
}

PyObject* Completion::done_callback(PyObject* self, PyObject* future) {
  PyObject* capsule = PyTuple_GetItem(self, 0);
  PyObject* timer = PyTuple_GetItem(self, 1);
  if (!capsule || !timer) return nullptr;
  // Done: the loop need not hold the future any longer.
  Ref dropped = Ref::steal(PyObject_CallMethod(timer, "cancel", nullptr));
  if (!dropped) return nullptr;
  Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (!PyObject_IsTrue(cancelled.get())) Py_RETURN_NONE;
  auto* weak = static_cast<std::weak_ptr<Completion>*>(PyCapsule_GetPointer(capsule, "korvel.completion"));
  std::shared_ptr<Completion> completion = weak ? weak->lock() : nullptr;
  if (!completion) Py_RETURN_NONE;
  std::function<void()> handler;
  {
    std::lock_guard lk(completion->mu_);
    handler = std::move(completion->cancel_);
    completion->cancel_ = nullptr;
  }
  if (handler) handler();
  Py_RETURN_NONE;
}

PyObject* Completion::resolve(const Ref& held) const {
  if (!held) return nullptr;
  if (!weak_) return Ref(held).release();
  PyObject* future = PyObject_CallObject(held.get(), nullptr);
  if (!future) {
    PyErr_Clear();
    return nullptr;
  }
  if (future == Py_None) {
    Py_DECREF(future);
    return nullptr;
  }
  return future;
}

PyObject* Completion::future() const {
  Ref held;
  {
    std::lock_guard lk(mu_);
    if (!completed_) held = future_; // a reference count, not a call into Python
  }
  return resolve(held);
}

void Completion::on_cancel(std::function<void()> handler) {
  std::lock_guard lk(mu_);
  if (!completed_) cancel_ = std::move(handler);
}

Ref Completion::take() {
  // Only moves references under the lock: no Python call (and so no GIL
  // wait) ever happens while mu_ is held.
  std::lock_guard lk(mu_);
  if (completed_) return {};
  completed_ = true;
  cancel_ = nullptr;
  return std::move(future_);
}

void Completion::complete(Outcome outcome, Settled settled) {
  Ref held = take();
  if (!held) return;
  if (!python_alive()) {
    // The interpreter is going away; its objects are no longer ours to free.
    (void)held.release();
    return;
  }
  GilHold gil;
  Ref future = Ref::steal(resolve(held));
  held = Ref();
  Ref loop = future ? Ref::steal(PyObject_CallMethod(future.get(), "get_loop", nullptr)) : Ref();
  if (!loop) {
    // The future is gone (its loop was closed and the host let go of it):
    // nobody can take the outcome there.
    PyErr_Clear();
    if (settled) settled(std::move(outcome));
    return;
  }
  auto* d = new Delivery{std::move(future), std::move(outcome), std::move(settled), shape_};
  Ref capsule = Ref::steal(PyCapsule_New(d, "korvel.delivery", destroy_delivery));
  if (!capsule) {
    PyErr_Clear();
    Settled back = std::move(d->settled);
    Outcome kept = std::move(d->outcome);
    delete d;
    if (back) back(std::move(kept));
    return;
  }
  Ref callback = Ref::steal(PyCFunction_NewEx(&kRunDelivery, capsule.get(), nullptr));
  Ref r = Ref::steal(callback ? PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "O", callback.get())
                              : nullptr);
  // A closed loop refuses the call; the delivery then never runs, and its
  // capsule hands the outcome back as it goes (below, with the error cleared).
  if (!r) PyErr_Clear();
}

Completion::~Completion() {
  if (!future_) return;
  if (!python_alive()) {
    (void)future_.release();
    return;
  }
  GilHold gil;
  future_ = Ref();
}

} // namespace korvel::py
