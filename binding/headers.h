// headers: the one way header maps enter the system from Python — an optional
// str holding a JSON string map, checked and case-folded.
#pragma once

#include "binding/args.h"
#include "providers/http/header_map.h"

#include <Python.h>

namespace korvel::py {

// Converts `o` (str, None, or an omitted argument) into `out`; on failure
// sets TypeError (not a str) or ValueError (not a valid header map).
bool headers_arg(PyObject* o, ArgName a, HeaderMap& out);

} // namespace korvel::py
