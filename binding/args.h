// args: binding of METH_FASTCALL | METH_KEYWORDS calls to positional-or-keyword
// parameters, and converters from the bound objects to C++ values.
//
// Every failure sets a TypeError (OverflowError for out-of-range integers)
// that names the function and the offending argument, and returns false.
#pragma once

#include <Python.h>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::py {

// Parameters of one function, in signature order; the first `required` ones
// have no default.
template <std::size_t N> struct Params {
  const char* function;
  std::array<const char*, N> names;
  std::size_t required;
};

// Borrowed references to the bound arguments; nullptr where one was omitted.
template <std::size_t N> using Bound = std::array<PyObject*, N>;

bool bind_args(const char* function, const char* const* names, std::size_t n, std::size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

template <std::size_t N>
bool bind(const Params<N>& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Bound<N>& out) {
  out.fill(nullptr);
  return bind_args(p.function, p.names.data(), N, p.required, args, nargs, kwnames, out.data());
}

// The bound argument `index` of `p`, for error messages.
struct ArgName {
  const char* function;
  const char* name;
};

template <std::size_t N> ArgName arg(const Params<N>& p, std::size_t index) {
  return {p.function, p.names[index]};
}

// Sets "f() argument 'x' must be <expected>, not <type>" (TypeError); false.
bool wrong_type(PyObject* o, ArgName a, const char* expected);

// A str argument as UTF-8; the view borrows the str object's own buffer.
bool to_str(PyObject* o, ArgName a, std::string_view& out);
// As to_str, with None or an omitted argument giving nullopt.
bool to_opt_str(PyObject* o, ArgName a, std::optional<std::string_view>& out);
// A non-negative int below 2^64; an omitted argument keeps `out` as it is.
bool to_u64(PyObject* o, ArgName a, std::uint64_t& out);
bool to_opt_u64(PyObject* o, ArgName a, std::optional<std::uint64_t>& out);
// A non-negative int below 2^32, or None.
bool to_opt_u32(PyObject* o, ArgName a, std::optional<std::uint32_t>& out);
// A float (or int) or None.
bool to_opt_f64(PyObject* o, ArgName a, std::optional<double>& out);

} // namespace korvel::py
