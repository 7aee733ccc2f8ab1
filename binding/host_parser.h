// host_parser: running a Python callable a host registered to parse a
// provider's response (Gateway.register_parser) and reading the usage
// mapping it returns. Called with the GIL held and no lock of the gateway's.
#pragma once

#include "core/metering/usage.h"

#include <Python.h>
#include <string_view>

namespace korvel::py {

// Runs `parser` on `response_json` and reads its mapping into `out`. A
// missing key reads as 0 (or nothing, for reasoning_tokens and the
// latencies, which also take None); any other value that is not a count
// (an integer from 0 to 2^64 - 1), a reasoning_included that is not a bool
// or None, or a result that is not a mapping is refused with ValueError
// naming the key. Returns false with an exception set: ValueError when the
// parser or a lookup in its result raised an Exception (naming `provider`,
// with that exception as the cause); MemoryError and whatever is not an
// Exception (KeyboardInterrupt, SystemExit) pass through unchanged.
bool run_host_parser(PyObject* parser, PyObject* response_json, std::string_view provider, ParsedUsage& out);

} // namespace korvel::py
