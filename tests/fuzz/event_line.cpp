// The sink line reader behind the report: any line either reads as an event
// whose JSON form reads back to the same text, or is refused; the recovery
// of an event glued after a torn line is held to the same rule.
#include "core/metering/event.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>

using namespace korvel;

namespace {

void check_round_trip(const UsageEvent& event) {
  std::string text = to_json(event);
  auto again = read_usage_event(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(to_json(*again) == text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto event = read_usage_event(line)) check_round_trip(*event);
  if (auto glued = read_event_after_fragment(line)) check_round_trip(*glued);
  return 0;
}
