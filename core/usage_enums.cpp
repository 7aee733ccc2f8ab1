/*
 * Maps each usage enumeration to its JSON string, spelled the same as the enumerator, for the
 * writers of usage events.
 */
#include "core/usage_enums.h"

namespace korvel {

std::string_view to_string(UsageCompleteness v) {
  switch (v) {
    case UsageCompleteness::final: return "final";
    case UsageCompleteness::partial: return "partial";
    case UsageCompleteness::unavailable: return "unavailable";
  }
  // Reached only for a value outside the enumeration, cast in from an integer; it then reads as
  // unavailable.
  return "unavailable";
}

std::string_view to_string(UsageBasis v) {
  switch (v) {
    case UsageBasis::provider_reported: return "provider_reported";
    case UsageBasis::estimated: return "estimated";
  }
  return "provider_reported";
}

std::string_view to_string(LatencySource v) {
  switch (v) {
    case LatencySource::origin: return "origin";
    case LatencySource::boundary: return "boundary";
  }
  return "boundary";
}

}  // namespace korvel
