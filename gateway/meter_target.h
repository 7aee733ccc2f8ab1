// meter_target: where a metered provider handle's calls are recorded — an
// engine, shared with the gateway it came from, and the attribution every
// call of the handle carries.
#pragma once

#include "core/metering/call_usage.h"
#include "gateway/metering_engine.h"

#include <memory>
#include <optional>
#include <string>

namespace korvel {

struct MeterTarget {
  std::shared_ptr<MeteringEngine> engine;
  std::string virtual_key;
  std::string provider; // the handle's name, the events' provider
  std::optional<std::string> session_id;
  std::optional<std::string> route;

  // Records one finished call: the event, the charges, the sink line. From
  // any thread holding no lock the engine's reports could need; never throws
  // (an event that cannot be stored is dropped, as a sink line that cannot
  // be written is). Its only I/O is the sink line: a shared ledger's charge
  // is queued, never waited for.
  void record(const CallUsage& usage) const noexcept;
};

} // namespace korvel
