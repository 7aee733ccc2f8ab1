// gateway: the Python class korvel_gateway.Gateway — in-process metering of
// model calls against virtual keys, budgets and an optional sink file.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

namespace korvel::py {

// The Gateway type: created once per process on first need and cached, so
// re-importing the module yields the same class. Borrowed; nullptr with an
// exception set when the interpreter refuses to create it.
PyObject* gateway_type();

// The ValueError text for a word that is no usage dimension.
std::string unknown_dimension_message(std::string_view dimension);

}  // namespace korvel::py
