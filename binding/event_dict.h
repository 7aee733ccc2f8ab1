// event_dict: the dict form of a gateway's usage events — of the event a
// Gateway.meter* call just recorded, and of every event for Gateway.events().
// Every dict starts as a copy of one template, and the values all gateway
// events share are taken from the plain event the recording step builds, so
// a dict cannot drift from the sink line.
#pragma once

#include "binding/args.h"
#include "binding/ref.h"
#include "core/metering/event.h"
#include "core/metering/event_log.h"
#include "gateway/metering_engine.h"

#include <Python.h>
#include <optional>
#include <string_view>

namespace korvel::py {

// A str argument and its UTF-8 text; a plain str goes into the dict as it is.
struct StrArg {
  PyObject* object = nullptr; // borrowed; nullptr when absent (None)
  std::string_view text;

  std::optional<std::string_view> opt() const { return object ? std::optional(text) : std::nullopt; }
};

bool str_arg(PyObject* o, ArgName a, StrArg& out);
bool opt_str_arg(PyObject* o, ArgName a, StrArg& out);

// The strings of a metered call, as its arguments gave them.
struct CallArgs {
  StrArg virtual_key, provider, model, session_id, route;
};

class EventDicts {
public:
  // Makes the template; false with an exception set.
  bool init();

  // The dict of the call the engine just recorded from `c` and `facts`.
  PyObject* of_call(const RecordedCall& done, const CallArgs& c, const CallFacts& facts) const;

  // The list of the dicts of every event in `view`, built from the snapshot
  // (outside the engine's lock); each distinct string becomes one str object
  // shared by the dicts that carry it.
  PyObject* of_events(const EventLog::View& view) const;

private:
  Ref template_; // the event dict of a gateway event, every varying value at its default
  Ref origin_;   // "origin", the source of origin-reported durations
};

} // namespace korvel::py
