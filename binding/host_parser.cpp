#include "binding/host_parser.h"

#include "binding/errors.h"
#include "binding/names.h"
#include "binding/ref.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korvel::py {

namespace {

// The count under `key` of a host parser's result, or nothing when the key
// is missing or its value is not a non-negative integer below 2^64.
std::optional<std::uint64_t> host_count(PyObject* mapping, PyObject* key) {
  Ref v = Ref::steal(PyObject_GetItem(mapping, key));
  Ref i = Ref::steal(v ? PyNumber_Index(v.get()) : nullptr);
  unsigned long long n = i ? PyLong_AsUnsignedLongLong(i.get()) : 0;
  if (!i || (n == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return n;
}

std::optional<bool> host_bool(PyObject* mapping, PyObject* key) {
  Ref v = Ref::steal(PyObject_GetItem(mapping, key));
  if (!v) PyErr_Clear();
  if (v.get() == Py_True) return true;
  if (v.get() == Py_False) return false;
  return std::nullopt;
}

// "TypeName: message", as the failure of a host parser is reported.
std::string describe_exception(PyObject* exc) {
  std::string out = "Exception";
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__qualname__"));
  const char* s = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
  if (s) out = s;
  Ref text = Ref::steal(PyObject_Str(exc));
  Py_ssize_t size = 0;
  const char* t = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (t)
    out.append(": ").append(t, static_cast<std::size_t>(size));
  else
    out += ": <exception str() failed>";
  PyErr_Clear();
  return out;
}

} // namespace

bool run_host_parser(PyObject* parser, PyObject* response_json, std::string_view provider, ParsedUsage& out) {
  Ref result = Ref::steal(PyObject_CallFunctionObjArgs(parser, response_json, nullptr));
  if (!result) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref cause = Ref::steal(value);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    std::string message = "custom parser for '" + std::string(provider) +
                          "' failed: " + (cause ? describe_exception(cause.get()) : std::string("Exception"));
    raise(ErrorKind::value, std::move(message));
    // Keep the parser's own exception as the cause, for the host's traceback.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && cause) {
      PyException_SetCause(value, Ref::borrow(cause.get()).release()); // steals the reference
      PyException_SetContext(value, cause.release());                  // steals the reference
    }
    PyErr_Restore(type, value, tb);
    return false;
  }
  const Names* n = names();
  PyObject* m = result.get();
  out = ParsedUsage{};
  out.tokens_in = host_count(m, n->tokens_in).value_or(0);
  out.tokens_out = host_count(m, n->tokens_out).value_or(0);
  out.cache_creation_tokens = host_count(m, n->cache_creation_tokens).value_or(0);
  out.cache_read_tokens = host_count(m, n->cache_read_tokens).value_or(0);
  out.reasoning_tokens = host_count(m, n->reasoning_tokens).value_or(0);
  out.reasoning_included = host_bool(m, n->reasoning_included);
  out.duration_ms = host_count(m, n->duration_ms);
  out.time_to_first_token_ms = host_count(m, n->time_to_first_token_ms);
  return true;
}

} // namespace korvel::py
