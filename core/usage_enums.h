// usage_enums: the three small enumerations that qualify a usage record: how
// complete its counts are, where they came from, and who measured a latency.
// Their names double as their JSON strings.
#pragma once

#include <string_view>

namespace korvel {

enum class UsageCompleteness { final, partial, unavailable };
enum class UsageBasis { provider_reported, estimated };
enum class LatencySource { origin, boundary };

// The JSON string of each value ("final", "provider_reported", "origin", ...).
std::string_view to_string(UsageCompleteness);
std::string_view to_string(UsageBasis);
std::string_view to_string(LatencySource);

}  // namespace korvel
