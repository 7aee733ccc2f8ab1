#include "binding/async_bridge.h"

#include <atomic>

#include "binding/values.h"

namespace korvel::py {

namespace {

std::atomic<bool> g_python_alive{true};

// The value to hand the future: a str result, or an exception instance.
// Returns nullptr with an exception set if it cannot be built.
PyObject* outcome_value(const Outcome& outcome, bool& is_error) {
  is_error = !outcome.has_value();
  return is_error ? new_exception(outcome.error()) : new_str(*outcome);
}

// Runs on the loop's thread: sets the future unless it was cancelled
// meanwhile (set_result on a cancelled future raises InvalidStateError).
PyObject* set_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "_set_future(future, is_error, value)");
    return nullptr;
  }
  Ref done = Ref::steal(PyObject_CallMethod(args[0], "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;
  const char* method = PyObject_IsTrue(args[1]) ? "set_exception" : "set_result";
  return PyObject_CallMethod(args[0], method, "O", args[2]);
}

PyMethodDef kSetFuture = {"_set_future", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(set_future)),
                          METH_FASTCALL, nullptr};

PyMethodDef kDoneCallback = {"_korvel_done", nullptr, METH_O, nullptr};

void destroy_capsule(PyObject* capsule) {
  delete static_cast<std::weak_ptr<Completion>*>(PyCapsule_GetPointer(capsule, "korvel.completion"));
}

}  // namespace

bool python_alive() noexcept { return g_python_alive.load(std::memory_order_acquire); }
void mark_python_finalizing() noexcept { g_python_alive.store(false, std::memory_order_release); }

std::shared_ptr<Completion> Completion::create() {
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  // get_running_loop raises RuntimeError("no running event loop") for us.
  Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;

  std::shared_ptr<Completion> c(new Completion());
  c->loop_ = std::move(loop);
  c->future_ = future;

  // The callback holds only a weak reference: a finished task must not be
  // kept alive by a future the host still holds.
  Ref capsule = Ref::steal(PyCapsule_New(new std::weak_ptr<Completion>(c), "korvel.completion", destroy_capsule));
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

void Completion::complete_here(Outcome outcome) {
  auto [loop, future] = take();
  if (!future) return;
  bool is_error = false;
  Ref value = Ref::steal(outcome_value(outcome, is_error));
  PyObject* args[3] = {future.get(), is_error ? Py_True : Py_False, value.get()};
  Ref r = Ref::steal(value ? set_future(nullptr, args, 3) : nullptr);
  if (!r) PyErr_WriteUnraisable(future.get());
}

void Completion::complete(Outcome outcome) {
  auto [loop, future] = take();
  if (!future) return;
  if (!python_alive()) {
    // The interpreter is going away; its objects are no longer ours to free.
    (void)loop.release();
    (void)future.release();
    return;
  }
  PyGILState_STATE gil = PyGILState_Ensure();
  {
    bool is_error = false;
    Ref value = Ref::steal(outcome_value(outcome, is_error));
    Ref setter = Ref::steal(value ? PyCFunction_NewEx(&kSetFuture, nullptr, nullptr) : nullptr);
    Ref r = Ref::steal(setter ? PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "OOOO", setter.get(),
                                                    future.get(), is_error ? Py_True : Py_False, value.get())
                              : nullptr);
    // A closed loop refuses the call; its future can never be awaited again.
    if (!r) PyErr_Clear();
    loop = Ref();
    future = Ref();
  }
  PyGILState_Release(gil);
}

Completion::~Completion() {
  if (!loop_ && !future_) return;
  if (!python_alive()) {
    (void)loop_.release();
    (void)future_.release();
    return;
  }
  PyGILState_STATE gil = PyGILState_Ensure();
  loop_ = Ref();
  future_ = Ref();
  PyGILState_Release(gil);
}

}  // namespace korvel::py
