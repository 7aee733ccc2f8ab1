// provider_runtime: the ProviderRuntime class, the factory of persistent
// typed provider handles.
#pragma once

#include <Python.h>

namespace korvel::py {

PyObject* provider_runtime_type();

}  // namespace korvel::py
