// introspection: the module functions that serve facts needing no network and
// no state — the catalog's wire facts, provider descriptors and model lists,
// and the chat contract's JSON Schema documents.
#pragma once

#include <Python.h>

namespace korvel::py {

PyObject* provider_spec(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* provider_descriptor_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);
PyObject* provider_models_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* chat_contract_schema_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);

} // namespace korvel::py
