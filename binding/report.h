// report: folding a usage-event sink file (JSON Lines) into aggregate rows,
// for `python -m korvel_gateway report`. Reads events back with the core's
// event reader and folds them with the same aggregator as the gateway.
#pragma once

#include <Python.h>

namespace korvel::py {

PyObject* fold_usage_jsonl(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace korvel::py
