#include "binding/logging_sink.h"

#include "binding/async_bridge.h"
#include "binding/ref.h"
#include "binding/values.h"
#include "core/diag.h"

#include <Python.h>
#include <type_traits>

namespace korvel::py {

namespace {

const char* method_for(diag::Level level) {
  switch (level) {
  case diag::Level::error:
    return "error";
  case diag::Level::warn:
    return "warning";
  case diag::Level::info:
    return "info";
  case diag::Level::debug:
    return "debug";
  }
  return "warning";
}

PyObject* field_value(const diag::Field& f) {
  return std::visit(
      [](auto v) -> PyObject* {
        using T = decltype(v);
        if constexpr (std::is_same_v<T, std::string_view>)
          return new_str(v);
        else if constexpr (std::is_same_v<T, bool>)
          return new_bool(v);
        else if constexpr (std::is_same_v<T, std::uint64_t>)
          return PyLong_FromUnsignedLongLong(v);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return PyLong_FromLongLong(v);
        else
          return PyFloat_FromDouble(v);
      },
      f.value);
}

void log_to_python(diag::Level level, std::string_view target, std::string_view message,
                   std::initializer_list<diag::Field> fields) {
  // Reports can come from any thread, with or without the GIL held, but
  // none may enter Python once finalisation has begun.
  if (!python_alive()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  // A report must not clobber an exception the caller is about to raise.
  PyObject *exc_type, *exc_value, *exc_tb;
  PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
  do {
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) break;
    Ref logger = Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s#", target.data(),
                                                static_cast<Py_ssize_t>(target.size())));
    if (!logger) break;
    Ref extra = Ref::steal(PyDict_New());
    if (!extra) break;
    bool ok = true;
    for (const diag::Field& f : fields) {
      Ref key = Ref::steal(new_str(f.name));
      if (!key || !put(extra.get(), key.get(), field_value(f))) {
        ok = false;
        break;
      }
    }
    if (!ok) break;
    Ref method = Ref::steal(PyObject_GetAttrString(logger.get(), method_for(level)));
    Ref msg = Ref::steal(new_str(message));
    Ref args = Ref::steal(msg ? PyTuple_Pack(1, msg.get()) : nullptr);
    Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "extra", extra.get()));
    if (!method || !args || !kwargs) break;
    Ref result = Ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
  } while (false);
  // Diagnostics never change results: a failure to log is dropped.
  PyErr_Clear();
  PyErr_Restore(exc_type, exc_value, exc_tb);
  PyGILState_Release(gil);
}

} // namespace

void install_logging_sink() { diag::set_sink(&log_to_python); }
void uninstall_logging_sink() { diag::set_sink(nullptr); }

} // namespace korvel::py
