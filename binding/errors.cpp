#include "binding/errors.h"

#include "binding/json_values.h"
#include "binding/py_class.h"
#include "binding/ref.h"
#include "binding/values.h"

namespace korvel::py {

namespace {

constexpr const char* kProviderErrorDoc =
    "Provider-boundary error. The exception message is a serialized ProviderErrorV1 JSON payload "
    "(code, message, retryable, http_status, provider, request_id, details) so consumers can branch "
    "on typed fields without string-sniffing arbitrary RuntimeErrors. Subclasses RuntimeError, so "
    "pre-typed consumers keep working. Its fields are also read-only attributes: `code`, "
    "`message`, `retryable`, `http_status`, `provider`, `request_id`, `details`.";

// The ProviderErrorV1 fields a KorvelProviderError exposes, read-only.
constexpr const char* kErrorFields[] = {"code",     "message",    "retryable", "http_status",
                                        "provider", "request_id", "details"};

// A field's getter: `name` is the field, `exc` the exception. The fields are
// read from the message (the JSON document), so an instance built by hand
// from such a document has them too; anything else reads as None.
PyObject* error_field(PyObject* name, PyObject* exc) {
  Ref args = Ref::steal(PyObject_GetAttrString(exc, "args"));
  if (!args) return nullptr;
  PyObject* text =
      PyTuple_Check(args.get()) && PyTuple_Size(args.get()) > 0 ? PyTuple_GetItem(args.get(), 0) : nullptr;
  Py_ssize_t size = 0;
  const char* utf8 = text && PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  if (!utf8) {
    PyErr_Clear();
    return new_none();
  }
  Ref doc = Ref::steal(python_value_of_json(std::string_view(utf8, static_cast<std::size_t>(size))));
  if (!doc || !PyDict_Check(doc.get())) {
    PyErr_Clear();
    return new_none();
  }
  PyObject* value = PyDict_GetItemWithError(doc.get(), name); // borrowed
  if (!value) return PyErr_Occurred() ? nullptr : new_none();
  Py_INCREF(value);
  return value;
}

PyMethodDef kErrorField = {"_korvel_error_field", error_field, METH_O, nullptr};

// The class dict: one property per field.
PyObject* error_class_dict() {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const char* field : kErrorFields) {
    Ref name = Ref::steal(PyUnicode_InternFromString(field));
    Ref getter = Ref::steal(name ? PyCFunction_NewEx(&kErrorField, name.get(), nullptr) : nullptr);
    Ref prop = Ref::steal(getter ? PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyProperty_Type),
                                                                getter.get(), nullptr)
                                 : nullptr);
    if (!prop || PyDict_SetItem(dict.get(), name.get(), prop.get()) < 0) return nullptr;
  }
  return dict.release();
}

} // namespace

PyObject* provider_error_type() {
  // Process-wide, like every class of the module.
  static PyObject* type = nullptr;
  return once_per_process(type, []() -> PyObject* {
    Ref dict = Ref::steal(error_class_dict());
    if (!dict) return nullptr;
    return PyErr_NewExceptionWithDoc("korvel_gateway.KorvelProviderError", kProviderErrorDoc,
                                     PyExc_RuntimeError, dict.get());
  });
}

namespace {

PyObject* exception_type(ErrorKind kind) {
  switch (kind) {
  case ErrorKind::value:
    return PyExc_ValueError;
  case ErrorKind::key:
    return PyExc_KeyError;
  case ErrorKind::runtime:
    return PyExc_RuntimeError;
  case ErrorKind::type:
    return PyExc_TypeError;
  case ErrorKind::overflow:
    return PyExc_OverflowError;
  case ErrorKind::provider:
    return provider_error_type(); // nullptr with an error set on failure
  case ErrorKind::stop_async_iteration:
    return PyExc_StopAsyncIteration;
  }
  return PyExc_RuntimeError;
}

PyObject* message_of(const Error& err) {
  // Messages may quote outside bytes; never fail to report an error over them.
  return PyUnicode_DecodeUTF8(err.message.data(), static_cast<Py_ssize_t>(err.message.size()), "replace");
}

} // namespace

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

} // namespace korvel::py
