#include "binding/host_parser.h"

#include "binding/errors.h"
#include "binding/names.h"
#include "binding/ref.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korvel::py {

namespace {

// Whether the pending exception is the interpreter's own state rather than
// something the parser got wrong: those pass through unchanged.
bool passes_through() {
  return !PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError);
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

// Replaces the pending exception (an Exception) with ValueError("{message}:
// {the exception}"), keeping the exception as the cause for the host's
// traceback.
void raise_caused_by_pending(std::string message) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref cause = Ref::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  message += ": ";
  message += cause ? describe_exception(cause.get()) : std::string("Exception");
  raise(ErrorKind::value, std::move(message));
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && cause) {
    PyException_SetCause(value, Ref::borrow(cause.get()).release()); // steals the reference
    PyException_SetContext(value, cause.release());                  // steals the reference
  }
  PyErr_Restore(type, value, tb);
}

std::string type_name(PyObject* v) {
  if (v == Py_None) return "None";
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(v)), "__qualname__"));
  const char* s = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
  if (!s) {
    PyErr_Clear();
    return "an object";
  }
  return s;
}

// Reads one key of a host parser's result. Every failure sets an exception
// and names the key: ValueError for an answer that is not what the key
// holds, or the interpreter's own exception unchanged.
class ResultReader {
public:
  ResultReader(PyObject* result, std::string_view provider) : result_(result), provider_(provider) {}

  // The value under `key`, or nothing when the key is missing (`ok` stays
  // true); `ok` false with an exception set when the lookup failed.
  Ref lookup(PyObject* key, bool& ok) {
    Ref v = Ref::steal(PyObject_GetItem(result_, key));
    ok = true;
    if (v) return v;
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
      PyErr_Clear();
      return Ref();
    }
    ok = false;
    if (!passes_through())
      raise_caused_by_pending(prefix() + "a result whose " + quoted(key) + " cannot be read");
    return Ref();
  }

  // A count: a missing key leaves `out` empty; None is refused unless `optional`.
  bool count(PyObject* key, bool optional, std::optional<std::uint64_t>& out) {
    bool ok = false;
    Ref v = lookup(key, ok);
    if (!ok) return false;
    if (!v || (optional && v.get() == Py_None)) return true;
    if (v.get() == Py_None || !PyIndex_Check(v.get())) return refuse(key, type_name(v.get()), optional);
    Ref i = Ref::steal(PyNumber_Index(v.get()));
    if (!i) {
      if (!passes_through())
        raise_caused_by_pending(prefix() + "a result whose " + quoted(key) + " cannot be read");
      return false;
    }
    unsigned long long n = PyLong_AsUnsignedLongLong(i.get());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      if (passes_through()) return false;
      PyErr_Clear();
      Ref zero = Ref::steal(PyLong_FromLong(0));
      int negative = zero ? PyObject_RichCompareBool(i.get(), zero.get(), Py_LT) : -1;
      if (negative < 0) return false;
      return refuse(key, negative ? "a negative integer" : "an integer past 2^64 - 1", optional);
    }
    out = n;
    return true;
  }

  bool flag(PyObject* key, std::optional<bool>& out) {
    bool ok = false;
    Ref v = lookup(key, ok);
    if (!ok) return false;
    if (!v || v.get() == Py_None) return true;
    if (v.get() != Py_True && v.get() != Py_False) {
      raise(ErrorKind::value,
            prefix() + type_name(v.get()) + " for " + quoted(key) + "; expected True, False or None");
      return false;
    }
    out = v.get() == Py_True;
    return true;
  }

private:
  std::string prefix() const { return "custom parser for '" + std::string(provider_) + "' returned "; }

  static std::string quoted(PyObject* key) {
    const char* s = PyUnicode_AsUTF8AndSize(key, nullptr);
    return std::string("'") + (s ? s : "?") + "'";
  }

  bool refuse(PyObject* key, const std::string& what, bool optional) {
    raise(ErrorKind::value, prefix() + what + " for " + quoted(key) +
                                "; expected a count (an integer from 0 to 2^64 - 1" +
                                (optional ? ") or None" : ")"));
    return false;
  }

  PyObject* result_;
  std::string_view provider_;
};

} // namespace

bool run_host_parser(PyObject* parser, PyObject* response_json, std::string_view provider, ParsedUsage& out) {
  Ref result = Ref::steal(PyObject_CallFunctionObjArgs(parser, response_json, nullptr));
  if (!result) {
    if (!passes_through())
      raise_caused_by_pending("custom parser for '" + std::string(provider) + "' failed");
    return false;
  }
  if (!PyMapping_Check(result.get())) {
    raise(ErrorKind::value, "custom parser for '" + std::string(provider) + "' returned " +
                                type_name(result.get()) + ", not a mapping");
    return false;
  }
  const Names* n = names();
  ResultReader read(result.get(), provider);
  out = ParsedUsage{};
  std::optional<std::uint64_t> tokens_in, tokens_out, cache_creation, cache_read, reasoning;
  if (!read.count(n->tokens_in, false, tokens_in) || !read.count(n->tokens_out, false, tokens_out) ||
      !read.count(n->cache_creation_tokens, false, cache_creation) ||
      !read.count(n->cache_read_tokens, false, cache_read) ||
      !read.count(n->reasoning_tokens, true, reasoning) ||
      !read.flag(n->reasoning_included, out.reasoning_included) ||
      !read.count(n->duration_ms, true, out.duration_ms) ||
      !read.count(n->time_to_first_token_ms, true, out.time_to_first_token_ms))
    return false;
  out.tokens_in = tokens_in.value_or(0);
  out.tokens_out = tokens_out.value_or(0);
  out.cache_creation_tokens = cache_creation.value_or(0);
  out.cache_read_tokens = cache_read.value_or(0);
  out.reasoning_tokens = reasoning.value_or(0);
  return true;
}

} // namespace korvel::py
