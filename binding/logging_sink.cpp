#include "binding/logging_sink.h"

#include "binding/async_bridge.h"
#include "binding/ref.h"
#include "binding/values.h"
#include "core/diag.h"
#include "core/json/json_doc.h"

#include <Python.h>
#include <string>
#include <type_traits>
#include <vector>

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

// One report, owning its strings, so it can be held back by DeferLogging.
struct Report {
  using Value = std::variant<std::string, std::uint64_t, std::int64_t, double, bool>;
  diag::Level level;
  std::string target, message;
  std::vector<std::pair<std::string, Value>> fields;
};

thread_local int t_defer_depth = 0;
thread_local std::vector<Report> t_held;

PyObject* field_value(const Report::Value& value) {
  return std::visit(
      [](const auto& v) -> PyObject* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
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
      value);
}

void deliver(const Report& r) {
  // Reports can come from any thread, with or without the GIL held, but
  // none may enter Python once finalisation has begun.
  if (!python_alive()) return;
  // A handler may parse on this thread (kg.parse_usage, Gateway.meter) while
  // the code that reported still reads a document from this thread's parser.
  json::ParserShield shield;
  PyGILState_STATE gil = PyGILState_Ensure();
  // A report must not clobber an exception the caller is about to raise.
  PyObject *exc_type, *exc_value, *exc_tb;
  PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
  do {
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) break;
    Ref logger = Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s#", r.target.data(),
                                                static_cast<Py_ssize_t>(r.target.size())));
    if (!logger) break;
    Ref extra = Ref::steal(PyDict_New());
    if (!extra) break;
    bool ok = true;
    for (const auto& [name, value] : r.fields) {
      Ref key = Ref::steal(new_str(name));
      if (!key || !put(extra.get(), key.get(), field_value(value))) {
        ok = false;
        break;
      }
    }
    if (!ok) break;
    Ref method = Ref::steal(PyObject_GetAttrString(logger.get(), method_for(r.level)));
    Ref msg = Ref::steal(new_str(r.message));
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

Report::Value owned(const decltype(diag::Field::value)& value) {
  return std::visit(
      [](auto v) -> Report::Value {
        if constexpr (std::is_same_v<decltype(v), std::string_view>)
          return std::string(v);
        else
          return v;
      },
      value);
}

void log_to_python(diag::Level level, std::string_view target, std::string_view message,
                   std::initializer_list<diag::Field> fields) noexcept {
  try {
    Report r{level, std::string(target), std::string(message), {}};
    for (const diag::Field& f : fields)
      r.fields.emplace_back(std::string(f.name), owned(f.value));
    if (t_defer_depth > 0)
      t_held.push_back(std::move(r));
    else
      deliver(r);
  } catch (...) {
    // Diagnostics never change results: a report that cannot be built is dropped.
  }
}

} // namespace

DeferLogging::DeferLogging() noexcept { ++t_defer_depth; }

DeferLogging::~DeferLogging() {
  if (--t_defer_depth != 0) return;
  std::vector<Report> held;
  held.swap(t_held);
  for (const Report& r : held)
    deliver(r);
}

void install_logging_sink() { diag::set_sink(&log_to_python); }
void uninstall_logging_sink() { diag::set_sink(nullptr); }

} // namespace korvel::py
