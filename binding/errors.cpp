#include "binding/errors.h"

namespace korvel::py {

namespace {

constexpr const char* kProviderErrorDoc =
    "Provider-boundary error. The exception message is a serialized ProviderErrorV1 JSON payload "
    "(code, message, retryable, http_status, provider, request_id, details) so consumers can branch "
    "on typed fields without string-sniffing arbitrary RuntimeErrors. Subclasses RuntimeError, so "
    "pre-typed consumers keep working.";

} // namespace

PyObject* provider_error_type() {
  // Process-wide and never freed: the type must outlive every module object
  // that ever exposed it. The GIL serialises first use; a failed creation
  // leaves it null, so the next use tries again.
  static PyObject* type = nullptr;
  if (type) return type;
  PyObject* made = PyErr_NewExceptionWithDoc("korvel_gateway.KorvelProviderError", kProviderErrorDoc,
                                             PyExc_RuntimeError, nullptr);
  // Creating a class runs Python code, so another thread may have won the race.
  if (type)
    Py_XDECREF(made);
  else
    type = made;
  return type;
}

PyObject* raise(const Error& err) {
  PyObject* type = nullptr;
  switch (err.kind) {
  case ErrorKind::value:
    type = PyExc_ValueError;
    break;
  case ErrorKind::key:
    type = PyExc_KeyError;
    break;
  case ErrorKind::runtime:
    type = PyExc_RuntimeError;
    break;
  case ErrorKind::type:
    type = PyExc_TypeError;
    break;
  case ErrorKind::overflow:
    type = PyExc_OverflowError;
    break;
  case ErrorKind::provider:
    type = provider_error_type();
    if (!type) return nullptr; // creation failed and set its own error
    break;
  }
  PyObject* msg =
      PyUnicode_DecodeUTF8(err.message.data(), static_cast<Py_ssize_t>(err.message.size()), "replace");
  if (!msg) return nullptr;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
  return nullptr;
}

} // namespace korvel::py
