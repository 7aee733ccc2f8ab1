// functions: the module-level functions of korvel_gateway (versions and usage
// parsing) and the private hooks the tests use. Each converts its arguments,
// calls one core operation and converts the result back.
#pragma once

#include <Python.h>

namespace korvel::py {

PyObject* wire_contract_version(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* chat_contract_version(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* chat_contract_minor(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* parse_usage(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Not exported by the package: lets the tests reach the header-map reader.
PyObject* parse_headers_json_hook(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);

// Not exported by the package: reports one diagnostic through the engine's
// facade, as the engine's own code does, for the tests of its delivery.
PyObject* diagnostic_hook(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

} // namespace korvel::py
