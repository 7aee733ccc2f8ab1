#include "binding/errors.h"
#include "binding/py_class.h"

namespace korvel::py {

namespace {

constexpr const char* kProviderErrorDoc =
    "Provider-boundary error. The exception message is a serialized ProviderErrorV1 JSON payload "
    "(code, message, retryable, http_status, provider, request_id, details) so consumers can branch "
    "on typed fields without string-sniffing arbitrary RuntimeErrors. Subclasses RuntimeError, so "
    "pre-typed consumers keep working.";

} // namespace

PyObject* provider_error_type() {
  // Process-wide, like every class of the module.
  static PyObject* type = nullptr;
  return once_per_process(type, [] {
    return PyErr_NewExceptionWithDoc("korvel_gateway.KorvelProviderError", kProviderErrorDoc, PyExc_RuntimeError,
                                     nullptr);
  });
}

namespace {

PyObject* exception_type(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::value: return PyExc_ValueError;
    case ErrorKind::key: return PyExc_KeyError;
    case ErrorKind::runtime: return PyExc_RuntimeError;
    case ErrorKind::type: return PyExc_TypeError;
    case ErrorKind::overflow: return PyExc_OverflowError;
    case ErrorKind::provider: return provider_error_type();  // nullptr with an error set on failure
    case ErrorKind::stop_async_iteration: return PyExc_StopAsyncIteration;
  }
  return PyExc_RuntimeError;
}

PyObject* message_of(const Error& err) {
  // Messages may quote outside bytes; never fail to report an error over them.
  return PyUnicode_DecodeUTF8(err.message.data(), static_cast<Py_ssize_t>(err.message.size()), "replace");
}

}  // namespace

PyObject* raise(const Error& err) {
  PyObject* type = exception_type(err.kind);
  if (!type) return nullptr;
  if (err.kind == ErrorKind::stop_async_iteration) {
    PyErr_SetNone(type);
    return nullptr;
  }
  PyObject* msg = message_of(err);
  if (!msg) return nullptr;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
  return nullptr;
}

PyObject* new_exception(const Error& err) {
  PyObject* type = exception_type(err.kind);
  if (!type) return nullptr;
  if (err.kind == ErrorKind::stop_async_iteration) return PyObject_CallNoArgs(type);
  PyObject* msg = message_of(err);
  if (!msg) return nullptr;
  PyObject* exc = PyObject_CallFunctionObjArgs(type, msg, nullptr);
  Py_DECREF(msg);
  return exc;
}

}  // namespace korvel::py
