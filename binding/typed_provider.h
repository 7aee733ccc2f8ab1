// typed_provider: the TypedProvider class, a persistent provider handle
// taking and returning chat-contract JSON documents; complete_json awaits one
// response, stream_json iterates stream events.
#pragma once

#include "binding/gateway.h"
#include "providers/handles/provider_handle.h"

#include <Python.h>
#include <optional>
#include <string>

namespace korvel::py {

PyObject* typed_provider_type();

// A new TypedProvider holding `handle`; `name` is its `provider` attribute
// and what its errors report as the provider. With `meter`, every call
// meters itself there.
PyObject* new_typed_provider(ProviderHandle handle, std::string name,
                             std::optional<MeterTarget> meter = std::nullopt);

} // namespace korvel::py
