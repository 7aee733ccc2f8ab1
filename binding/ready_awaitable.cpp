#include "binding/ready_awaitable.h"

#include "binding/errors.h"
#include "binding/py_class.h"
#include "binding/values.h"

#include <utility>

namespace korvel::py {

namespace {

// Its own iterator: the first step ends it with the value, as a coroutine
// that returns without suspending would.
struct ReadyObject {
  PyObject ob_base;
  PyObject* value; // null once handed out
  bool is_error;
};

PyObject* ready_self(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// The interpreter's own way to drive an await (3.10 and 3.11): the value
// comes back directly, with no StopIteration built and caught. An error
// leaves `*result` null, as the protocol asks (debug interpreters check).
PySendResult ready_am_send(PyObject* self, PyObject*, PyObject** result) {
  auto* r = reinterpret_cast<ReadyObject*>(self);
  PyObject* value = std::exchange(r->value, nullptr);
  *result = nullptr;
  if (!value) {
    PyErr_SetNone(PyExc_StopIteration);
    return PYGEN_ERROR;
  }
  if (r->is_error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
    Py_DECREF(value);
    return PYGEN_ERROR;
  }
  *result = value;
  return PYGEN_RETURN;
}

// The iterator protocol: the same step, its value carried by StopIteration.
PyObject* ready_next(PyObject* self) {
  PyObject* value = nullptr;
  if (ready_am_send(self, Py_None, &value) == PYGEN_ERROR) return nullptr;
  // Wrapped in a tuple: a bare tuple (or exception) value would be taken
  // for StopIteration's arguments.
  PyObject* args = PyTuple_Pack(1, value);
  if (args) {
    PyErr_SetObject(PyExc_StopIteration, args);
    Py_DECREF(args);
  }
  Py_DECREF(value);
  return nullptr;
}

// The generator protocol, for callers that drive an await with send() (the
// interpreter does when a trace function is set) or throw() into it.
PyObject* ready_send(PyObject* self, PyObject*) { return ready_next(self); }

PyObject* ready_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  Py_CLEAR(reinterpret_cast<ReadyObject*>(self)->value);
  if (nargs < 1) return raise(ErrorKind::type, "throw() takes at least one argument");
  PyObject* exc = args[0];
  if (PyExceptionInstance_Check(exc)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  } else {
    PyErr_SetObject(exc, nargs > 1 ? args[1] : nullptr);
  }
  return nullptr;
}

PyObject* ready_close(PyObject* self, PyObject*) {
  Py_CLEAR(reinterpret_cast<ReadyObject*>(self)->value);
  Py_RETURN_NONE;
}

void ready_dealloc(PyObject* self) {
  Py_CLEAR(reinterpret_cast<ReadyObject*>(self)->value);
  free_instance(self);
}

PyMethodDef kMethods[] = {
    {"send", ready_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(ready_throw)), METH_FASTCALL,
     nullptr},
    {"close", ready_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ready_dealloc)},
    {Py_am_await, reinterpret_cast<void*>(ready_self)},
    {Py_am_send, reinterpret_cast<void*>(ready_am_send)},
    {Py_tp_iter, reinterpret_cast<void*>(ready_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(ready_next)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {"korvel_gateway.ReadyAwaitable", sizeof(ReadyObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

} // namespace

PyObject* ready_awaitable(PyObject* value, bool is_error) {
  static PyObject* type = nullptr;
  if (!value) return nullptr;
  if (!class_once(type, kSpec)) {
    Py_DECREF(value);
    return nullptr;
  }
  PyObject* self = alloc_instance(type);
  if (!self) {
    Py_DECREF(value);
    return nullptr;
  }
  auto* r = reinterpret_cast<ReadyObject*>(self);
  r->value = value;
  r->is_error = is_error;
  return self;
}

PyObject* ready_awaitable(const Outcome& outcome, Shape shape) {
  bool is_error = false;
  PyObject* value = outcome_value(outcome, shape, is_error);
  return ready_awaitable(value, is_error);
}

} // namespace korvel::py
