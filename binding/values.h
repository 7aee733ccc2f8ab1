// values: small conversions from C++ values to new Python references, and a
// dict setter that takes ownership of the value, so dict builders read as a
// flat list of keys and values.
#pragma once

#include "core/metering/usage.h"

#include <Python.h>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::py {

inline PyObject* new_str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
inline PyObject* new_int(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* new_bool(bool v) { return PyBool_FromLong(v); }
inline PyObject* new_none() {
  Py_INCREF(Py_None);
  return Py_None;
}
inline PyObject* new_opt_str(const std::optional<std::string_view>& s) {
  return s ? new_str(*s) : new_none();
}
inline PyObject* new_opt_int(const std::optional<std::uint64_t>& v) { return v ? new_int(*v) : new_none(); }
inline PyObject* new_opt_bool(const std::optional<bool>& v) { return v ? new_bool(*v) : new_none(); }

// Stores `value` (a new reference, possibly nullptr after a failed
// conversion) under `key`; consumes `value` in every case.
inline bool put(PyObject* dict, PyObject* key, PyObject* value) {
  if (!value) return false;
  int rc = PyDict_SetItem(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

// The usage dict of parse_usage: eight keys in their documented order.
PyObject* usage_dict(const ParsedUsage& u);

} // namespace korvel::py
