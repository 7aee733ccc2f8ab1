// call_usage: the counts and call facts of one finished typed call, as a
// usage event records them, and their conversion from a UsageV2 document.
#pragma once

#include "core/chat/usage_v2.h"
#include "core/metering/event.h"
#include "core/metering/usage.h"

#include <string>

namespace korvel {

// The usage event facts of one finished call.
struct CallUsage {
  std::string model;
  ParsedUsage usage;
  CallFacts facts;
};

// The counts and facts of a UsageV2 document, as an event records them.
CallUsage call_usage_of(std::string model, const UsageV2& usage);

} // namespace korvel
