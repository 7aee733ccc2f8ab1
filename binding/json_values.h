// json_values: Python objects straight from JSON — what json.loads would
// give (dicts in key order, lists, str, int, float, bool, None) without the
// JSON text ever becoming a Python str. Dict keys are shared through a small
// per-thread cache: a stream's events repeat the same few keys.
#pragma once

#include <Python.h>
#include <simdjson.h>
#include <string_view>

namespace korvel::py {

// A new reference; nullptr with an exception set on failure (ValueError for
// text that is not JSON).
PyObject* python_value(simdjson::dom::element value);
PyObject* python_value_of_json(std::string_view json_text);

// The JSON text of a Python value, by the standard library's json.dumps
// (the way in for documents a host hands over as dicts); nullptr with
// json.dumps's exception set when the value is not JSON-serialisable.
PyObject* json_text_of(PyObject* value);

} // namespace korvel::py
