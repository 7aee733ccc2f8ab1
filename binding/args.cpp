/*
 * Binds fast-call arguments (positional values followed by keyword values, with their names in a
 * tuple) to a fixed list of parameter slots, then converts bound objects to C++ strings, integers
 * and doubles. bind_args fills out[] positionally, places each keyword by name, and then checks
 * the required slots. It depends on out[] arriving all null, which bind ensures, because a
 * non-null slot counts as already given. Each converter takes a possibly null slot plus an ArgName
 * for its messages, and on failure it leaves a Python exception set and returns false.
 */
#include "binding/args.h"

#include <cstdint>
#include <string>

namespace korvel::py {

namespace {

// The returned pointer aims into a per-thread string, so it stays valid only until the next call
// on the same thread. If __name__ is missing or is not a str, the name falls back to "object".
const char* type_name(PyObject* o) {
  // Limited API: no tp_name access; __name__ of the type is the portable way.
  // The buffer lives in a per-thread string so callers can use it directly.
  thread_local std::string name;
  PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__");
  const char* s = n ? PyUnicode_AsUTF8AndSize(n, nullptr) : nullptr;
  name = s ? s : "object";
  Py_XDECREF(n);
  // The lookup's own error is cleared so that the TypeError which wrong_type sets next is the only
  // exception left pending.
  if (!s) PyErr_Clear();
  return name.c_str();
}

} // namespace

// It always returns false, so converters can end with `return wrong_type(...)`.
bool wrong_type(PyObject* o, ArgName a, const char* expected) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", a.function, a.name, expected,
               type_name(o));
  return false;
}

bool bind_args(const char* function, const char* const* names, std::size_t n, std::size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  // This check comes before the copy so that out[] cannot be written past n. For example, n=2 with
  // 3 positionals gives "takes at most 2 arguments (3 given)".
  if (static_cast<std::size_t>(nargs) > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", function, n,
                 n == 1 ? "" : "s", nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i)
    out[i] = args[i];
  // Keyword values sit after the positional ones in args, so the name kwnames[k] pairs with
  // args[nargs + k].
  Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* kw = PyTuple_GetItem(kwnames, k); // borrowed
    std::size_t slot = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (PyUnicode_CompareWithASCIIString(kw, names[i]) == 0) {
        slot = i;
        break;
      }
    }
    if (slot == n) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, kw);
      return false;
    }
    // A slot is already set if it was filled positionally or by an earlier keyword. With names {a,
    // b}, the call f(1, a=2) finds slot 0 taken and reports multiple values for 'a'.
    if (out[slot]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, names[slot]);
      return false;
    }
    out[slot] = args[nargs + k];
  }
  // Only the first `required` slots must be present. The reported position is 1-based, so a
  // missing slot 1 shows as "pos 2".
  for (std::size_t i = 0; i < required; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function, names[i],
                   i + 1);
      return false;
    }
  }
  return true;
}

bool to_str(PyObject* o, ArgName a, std::string_view& out) {
  // An omitted argument is reported as if it were None, so the message ends "not NoneType".
  if (!o || !PyUnicode_Check(o)) return wrong_type(o ? o : Py_None, a, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  // The view borrows the str's cached UTF-8 buffer, so it is valid only while `o` is alive.
  if (!data) return false; // lone surrogates: UnicodeEncodeError names the problem
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

bool to_opt_str(PyObject* o, ArgName a, std::optional<std::string_view>& out) {
  if (!o || o == Py_None) {
    out.reset();
    return true;
  }
  std::string_view s;
  // The type is checked here, not left to to_str, so the message says "str or None" rather than
  // "str".
  if (!PyUnicode_Check(o)) return wrong_type(o, a, "str or None");
  if (!to_str(o, a, s)) return false;
  out = s;
  return true;
}

bool to_u64(PyObject* o, ArgName a, std::uint64_t& out) {
  // An omitted argument returns true without touching `out`, so a value preset by the caller acts
  // as the default.
  if (!o) return true;
  if (!PyLong_Check(o)) return wrong_type(o, a, "int");
  unsigned long long v = PyLong_AsUnsignedLongLong(o);
  // Negative ints and values of 2**64 or more both come back as -1 with an error set. That error
  // is replaced by one message covering both cases.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must be a non-negative integer below 2**64",
                 a.function, a.name);
    return false;
  }
  out = v;
  return true;
}

bool to_opt_u64(PyObject* o, ArgName a, std::optional<std::uint64_t>& out) {
  if (!o || o == Py_None) {
    out.reset();
    return true;
  }
  if (!PyLong_Check(o)) return wrong_type(o, a, "int or None");
  std::uint64_t v = 0;
  if (!to_u64(o, a, v)) return false;
  out = v;
  return true;
}

bool to_opt_u32(PyObject* o, ArgName a, std::optional<std::uint32_t>& out) {
  std::optional<std::uint64_t> wide;
  if (!to_opt_u64(o, a, wide)) return false;
  // For example, 4294967295 passes, while 4294967296 exceeds UINT32_MAX and raises OverflowError.
  if (wide && *wide > UINT32_MAX) {
    PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must be a non-negative integer below 2**32",
                 a.function, a.name);
    return false;
  }
  out = wide ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*wide)) : std::nullopt;
  return true;
}

bool to_opt_f64(PyObject* o, ArgName a, std::optional<double>& out) {
  if (!o || o == Py_None) {
    out.reset();
    return true;
  }
  if (!PyFloat_Check(o) && !PyLong_Check(o)) return wrong_type(o, a, "float or None");
  // Ints are accepted as well. An int too large for a double makes this return -1.0 with an error
  // set, which the next line passes on.
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

} // namespace korvel::py
