// event_stream_iter: TypedEventStreamIter, the asynchronous iterator over one
// typed stream.
//
// Its items come from a StreamPump (stream_pump.h) through a channel of 64
// items. __anext__ takes a waiting item without leaving the calling thread
// (the awaitable it returns is already done); when the channel is empty it
// first decodes what has arrived itself, and only when nothing can be had
// without waiting does it return a future, which the producing thread
// completes when the next item arrives. Waiters are served in order, and an
// item whose waiter was cancelled goes back to the front.
// Dropping the iterator cancels the pump, which aborts the upstream transfer.
#pragma once

#include "binding/async_bridge.h"
#include "binding/typed_call.h"
#include "gateway/meter_target.h"
#include "providers/handles/provider_handle.h"

#include <Python.h>
#include <optional>
#include <string>

namespace korvel::py {

PyObject* event_stream_iter_type();

// Starts the pump for `call` on `handle` and returns the new iterator; with
// `meter`, the stream's usage is recorded there when it ends. Events reach
// Python as JSON text or, with Shape::json, as dicts.
PyObject* start_event_stream(const ProviderHandle& handle, TypedCall call, std::string provider_name,
                             std::optional<MeterTarget> meter, Shape shape);

} // namespace korvel::py
