// event_stream_iter: TypedEventStreamIter, the asynchronous iterator over one
// typed stream, and the pump that feeds it.
//
// The pump runs on the runtime: it reads the handle's event stream and sends
// each event's JSON text into a channel of 64 items, waiting while it is
// full. __anext__ takes a waiting item without leaving the calling thread
// (the awaitable it returns is already done); only when nothing is waiting
// does it return a future, which the pump's thread completes when the next
// item arrives. Waiters are served in order, and an item whose waiter was
// cancelled goes back to the front.
// Dropping the iterator cancels the pump, which aborts the upstream transfer.
//
// A metered stream records its usage event when it ends — before the last
// item reaches the channel, so the sink line is written before the iterator
// ends — or, when dropped, when the pump goes.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "binding/async_bridge.h"
#include "binding/gateway.h"
#include "binding/typed_call.h"
#include "providers/handles/provider_handle.h"

namespace korvel::py {

PyObject* event_stream_iter_type();

// Starts the pump for `call` on `handle` and returns the new iterator; with
// `meter`, the stream's usage is recorded there when it ends. Events reach
// Python as JSON text or, with Shape::json, as dicts.
PyObject* start_event_stream(const ProviderHandle& handle, TypedCall call, std::string provider_name,
                             std::optional<MeterTarget> meter, Shape shape);

}  // namespace korvel::py
