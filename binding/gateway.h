// gateway: the Python class korvel_gateway.Gateway — in-process metering of
// model calls against virtual keys, budgets and an optional sink file. The
// metering itself is its engine's (gateway/metering_engine.h); the class
// reads arguments, runs host parsers and builds the event dicts.
#pragma once

#include "gateway/meter_target.h"

#include <Python.h>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::py {

// The Gateway type: created once per process on first need and cached, so
// re-importing the module yields the same class. Borrowed; nullptr with an
// exception set when the interpreter refuses to create it.
PyObject* gateway_type();

// The target for `gateway` and `virtual_key`, the key checked now: TypeError
// when `gateway` is no Gateway, KeyError for an unknown key (nullopt then).
std::optional<MeterTarget> meter_target(PyObject* gateway, std::string_view virtual_key, std::string provider,
                                        std::optional<std::string_view> session_id,
                                        std::optional<std::string_view> route);

} // namespace korvel::py
