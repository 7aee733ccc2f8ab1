// report: `fold_usage_jsonl`, the Python face of the sink file's fold
// (gateway/usage_report.h) behind `python -m korvel_gateway report`; the fold
// runs with the GIL released.
#pragma once

#include <Python.h>

namespace korvel::py {

PyObject* fold_usage_jsonl(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

} // namespace korvel::py
