// host_parser: running a Python callable a host registered to parse a
// provider's response (Gateway.register_parser) and reading the usage
// mapping it returns. Called with the GIL held and no lock of the gateway's.
#pragma once

#include "core/metering/usage.h"

#include <Python.h>
#include <string_view>

namespace korvel::py {

// Runs `parser` on `response_json` and reads its mapping into `out`: counts
// that are missing or no non-negative integer below 2^64 read as 0 (or
// nothing, for the latencies). Returns false with ValueError set when the
// parser raised an Exception (naming `provider`, with the parser's
// exception as the cause); anything that is not an Exception
// (KeyboardInterrupt, SystemExit) passes through unchanged.
bool run_host_parser(PyObject* parser, PyObject* response_json, std::string_view provider, ParsedUsage& out);

} // namespace korvel::py
