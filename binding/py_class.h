// py_class: what every class of the module shares. Its type object is made
// once per process and never freed (a class must outlive every module
// object that exposed it); its methods are FASTCALL functions behind a
// guard that turns a C++ exception escaping them into a Python one; its
// instances are allocated and freed through the type's own slots, as heap
// types of the limited API require.
#pragma once

#include "binding/errors.h"

#include <Python.h>
#include <exception>
#include <new>

namespace korvel::py {

using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

inline constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Converts C++ failures (allocation, a broken mutex) at the method boundary.
template <FastFunction Method>
PyObject* guarded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  try {
    return Method(self, args, nargs, kwnames);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise(ErrorKind::runtime, e.what());
  }
}

// The PyMethodDef entry of a FASTCALL function, unguarded or guarded.
inline PyCFunction fastcall(FastFunction fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
}
template <FastFunction Method> PyCFunction guarded_method() { return fastcall(&guarded<Method>); }

// `slot`'s object, made by `make()` on first use. The GIL serialises first
// use, but making a class runs Python code, so another thread may win the
// race: the loser's object is dropped. A failed make leaves the slot null
// (with the error set), so the next use tries again.
template <class Make> PyObject* once_per_process(PyObject*& slot, Make make) {
  if (slot) return slot;
  PyObject* made = make();
  if (slot)
    Py_XDECREF(made);
  else
    slot = made;
  return slot;
}

// The class of `spec`, made once per process into `slot`.
inline PyObject* class_once(PyObject*& slot, PyType_Spec& spec) {
  return once_per_process(slot, [&] { return PyType_FromSpec(&spec); });
}

// A new, zeroed instance of a heap type, through its tp_alloc.
inline PyObject* alloc_instance(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return alloc(type, 0);
}
inline PyObject* alloc_instance(PyObject* type) {
  return alloc_instance(reinterpret_cast<PyTypeObject*>(type));
}

// The end of a heap type's tp_dealloc: free the memory through tp_free and
// drop the instance's reference to its type.
inline void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

} // namespace korvel::py
