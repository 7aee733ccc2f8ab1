#include "binding/async_bridge.h"

#include "binding/gil.h"
#include "binding/json_values.h"
#include "binding/values.h"

#include <atomic>

namespace korvel::py {

namespace {

std::atomic<bool> g_python_alive{true};

// One completion in flight to the loop: the future and the C++ outcome. The
// Python value is built on the loop's thread, where it may also turn out
// that the future was cancelled meanwhile and the outcome must go back.
struct Delivery {
  Ref future;
  Outcome outcome;
  Settled settled;
  Shape shape;
};

void destroy_delivery(PyObject* capsule) {
  delete static_cast<Delivery*>(PyCapsule_GetPointer(capsule, "korvel.delivery"));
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
  return deliver(d->future.get(), d->outcome, d->settled, d->shape);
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

  std::shared_ptr<Completion> c(new Completion());
  c->shape_ = shape;
  c->loop_ = std::move(loop);
  c->future_ = future;

  // The callback holds only a weak reference: a finished task must not be
  // kept alive by a future the host still holds.
  Ref capsule =
      Ref::steal(PyCapsule_New(new std::weak_ptr<Completion>(c), "korvel.completion", destroy_capsule));
  if (!capsule) return nullptr;
  static PyMethodDef def = [] {
    PyMethodDef d = kDoneCallback;
    d.ml_meth = &Completion::done_callback;
    return d;
  }();
  Ref callback = Ref::steal(PyCFunction_NewEx(&def, capsule.get(), nullptr));
  if (!callback) return nullptr;
  Ref r = Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
  if (!r) return nullptr;
  return c;
}

PyObject* Completion::done_callback(PyObject* capsule, PyObject* future) {
  Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (!PyObject_IsTrue(cancelled.get())) Py_RETURN_NONE;
  auto* weak = static_cast<std::weak_ptr<Completion>*>(PyCapsule_GetPointer(capsule, "korvel.completion"));
  std::shared_ptr<Completion> self = weak ? weak->lock() : nullptr;
  if (!self) Py_RETURN_NONE;
  std::function<void()> handler;
  {
    std::lock_guard lk(self->mu_);
    handler = std::move(self->cancel_);
    self->cancel_ = nullptr;
  }
  if (handler) handler();
  Py_RETURN_NONE;
}

PyObject* Completion::future() const { return Ref(future_).release(); }

void Completion::on_cancel(std::function<void()> handler) {
  std::lock_guard lk(mu_);
  if (!completed_) cancel_ = std::move(handler);
}

std::pair<Ref, Ref> Completion::take() {
  // Only moves references under the lock: no Python call (and so no GIL
  // wait) ever happens while mu_ is held.
  std::lock_guard lk(mu_);
  if (completed_) return {};
  completed_ = true;
  cancel_ = nullptr;
  return {std::move(loop_), std::move(future_)};
}

void Completion::complete(Outcome outcome, Settled settled) {
  auto [loop, future] = take();
  if (!future) return;
  if (!python_alive()) {
    // The interpreter is going away; its objects are no longer ours to free.
    (void)loop.release();
    (void)future.release();
    return;
  }
  {
    GilHold gil;
    auto* d = new Delivery{std::move(future), std::move(outcome), std::move(settled), shape_};
    Ref capsule = Ref::steal(PyCapsule_New(d, "korvel.delivery", destroy_delivery));
    if (!capsule) delete d;
    Ref callback = Ref::steal(capsule ? PyCFunction_NewEx(&kRunDelivery, capsule.get(), nullptr) : nullptr);
    Ref r = Ref::steal(callback ? PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "O", callback.get())
                                : nullptr);
    // A closed loop refuses the call; its future can never be awaited again.
    if (!r) PyErr_Clear();
    loop = Ref();
  }
}

Completion::~Completion() {
  if (!loop_ && !future_) return;
  if (!python_alive()) {
    (void)loop_.release();
    (void)future_.release();
    return;
  }
  GilHold gil;
  loop_ = Ref();
  future_ = Ref();
}

} // namespace korvel::py
