// ready_awaitable: an awaitable whose result is already known. `await` on it
// finishes at once with the value (or raises the exception) without a trip
// through the event loop — what an async iterator hands out when its next
// item is already buffered, at a fraction of an asyncio future's cost.
#pragma once

#include "binding/async_bridge.h"

#include <Python.h>

namespace korvel::py {

// A new awaitable resolving to `outcome`: its value in `shape`, or its error
// raised. Returns nullptr with an exception set if it cannot be built.
PyObject* ready_awaitable(const Outcome& outcome, Shape shape);

// As above, for a Python value already built; steals `value`. `is_error`
// says that `value` is an exception instance to raise.
PyObject* ready_awaitable(PyObject* value, bool is_error);

} // namespace korvel::py
