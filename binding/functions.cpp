/*
 * Module-level functions and two test hooks: each binds its Python arguments through the shared
 * binder, calls one core operation and converts the result back. None keeps state between calls.
 * Any failed binding or conversion returns nullptr with the exception already set, and bad input
 * raises through raise().
 */
#include "binding/functions.h"

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/headers.h"
#include "binding/logging_sink.h"
#include "binding/ref.h"
#include "binding/values.h"
#include "core/diag.h"
#include "core/json/json_doc.h"
#include "core/metering/usage.h"

namespace korvel::py {

namespace {

// Binds a signature of zero parameters, so passing any positional or keyword argument fails with
// an exception set.
bool no_args(const char* function, Py_ssize_t nargs, PyObject* kwnames) {
  return bind_args(function, nullptr, 0, 0, nullptr, nargs, kwnames, nullptr);
}

} // namespace

PyObject* wire_contract_version(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_args("wire_contract_version", nargs, kwnames)) return nullptr;
  return PyUnicode_FromString("1");
}

PyObject* chat_contract_version(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_args("chat_contract_version", nargs, kwnames)) return nullptr;
  return PyUnicode_FromString("1");
}

PyObject* chat_contract_minor(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_args("chat_contract_minor", nargs, kwnames)) return nullptr;
  return PyLong_FromLong(8);
}

PyObject* parse_usage(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The trailing 2 is the count of required parameters, so both must be given.
  static const Params<2> p{"parse_usage", {"provider", "response_json"}, 2};
  Bound<2> a;
  std::string_view provider, response_json;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), provider) ||
      !to_str(a[1], arg(p, 1), response_json))
    return nullptr;
  ParsedUsage usage;
  {
    DeferLogging defer; // `body` borrows this thread's parser until parse_for is done
    auto body = json::parse(response_json);
    if (!body) return raise(ErrorKind::value, "response_json is not valid JSON: " + body.error());
    usage = parse_for(provider, *body);
  }
  return usage_dict(usage);
}

PyObject* parse_headers_json_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<1> p{"_parse_headers_json", {"headers_json"}, 1};
  Bound<1> a;
  HeaderMap map;
  if (!bind(p, args, nargs, kwnames, a) || !headers_arg(a[0], arg(p, 0), map)) return nullptr;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [name, value] : map) {
    // Each header becomes a (name, value) tuple of str; "s#" takes the explicit length, so the
    // views need no terminating NUL.
    Ref pair = Ref::steal(Py_BuildValue("(s#s#)", name.data(), static_cast<Py_ssize_t>(name.size()),
                                        value.data(), static_cast<Py_ssize_t>(value.size())));
    // On a failed build or append, `list` drops the partial list and the exception stays set.
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* diagnostic_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<3> p{"_diagnostic", {"level", "target", "message"}, 3};
  Bound<3> a;
  std::string_view word, target, message;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), word) ||
      !to_str(a[1], arg(p, 1), target) || !to_str(a[2], arg(p, 2), message))
    return nullptr;
  diag::Level level;
  // Only these four exact lowercase words are accepted; "Warn" or "warning" fails with
  // ErrorKind::value.
  if (word == "error")
    level = diag::Level::error;
  else if (word == "warn")
    level = diag::Level::warn;
  else if (word == "info")
    level = diag::Level::info;
  else if (word == "debug")
    level = diag::Level::debug;
  else
    return raise(ErrorKind::value, "level must be error, warn, info or debug");
  diag::emit(level, target, message);
  Py_RETURN_NONE;
}

} // namespace korvel::py
