// errors: the one place where error values become Python exceptions.
//
// C++ code below the binding reports failures as values; binding functions
// turn each into an Error naming the exception kind and return raise(err).
#pragma once

#include <Python.h>
#include <string>

namespace korvel::py {

enum class ErrorKind { value, key, runtime, type, overflow, provider, stop_async_iteration };

struct Error {
  ErrorKind kind;
  std::string message;
};

// Sets the Python exception for `err` and returns nullptr, so binding
// functions can `return raise(...)`.
PyObject* raise(const Error& err);
inline PyObject* raise(ErrorKind kind, std::string message) { return raise(Error{kind, std::move(message)}); }

// A new exception instance for `err` (for futures, which take instances);
// nullptr with an exception set if even that fails.
PyObject* new_exception(const Error& err);

// korvel_gateway.KorvelProviderError: created once per process on first need
// and cached, so re-importing the module yields the same type. Borrowed.
PyObject* provider_error_type();

} // namespace korvel::py
