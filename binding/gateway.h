// gateway: the Python class korvel_gateway.Gateway — in-process metering of
// model calls against virtual keys, budgets and an optional sink file.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "providers/typed/call_meter.h"

namespace korvel::py {

// The Gateway type: created once per process on first need and cached, so
// re-importing the module yields the same class. Borrowed; nullptr with an
// exception set when the interpreter refuses to create it.
PyObject* gateway_type();

// A gateway's state, shared with the metered provider handles that record
// into it.
struct GatewayState;

// Where a metered handle's calls are recorded.
struct MeterTarget {
  std::shared_ptr<GatewayState> gateway;
  std::string virtual_key;
  std::string provider;  // the handle's name, the events' provider
  std::optional<std::string> session_id;
  std::optional<std::string> route;
};

// The target for `gateway` and `virtual_key`, the key checked now: TypeError
// when `gateway` is no Gateway, KeyError for an unknown key (nullopt then).
std::optional<MeterTarget> meter_target(PyObject* gateway, std::string_view virtual_key, std::string provider,
                                        std::optional<std::string_view> session_id,
                                        std::optional<std::string_view> route);

// Records one finished call: the event, the charge, the sink line. From any
// thread, with or without the GIL; never throws (an event that cannot be
// stored is dropped, as a sink line that cannot be written is).
void record_call_usage(const MeterTarget& target, const CallUsage& usage) noexcept;

// The ValueError text for a word that is no usage dimension.
std::string unknown_dimension_message(std::string_view dimension);

}  // namespace korvel::py
