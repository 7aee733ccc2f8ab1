#include "gateway/meter_target.h"

#include <string_view>

namespace korvel {

void MeterTarget::record(const CallUsage& c) const noexcept {
  try {
    auto opt = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    std::optional<RecordedCall> done =
        engine->record({virtual_key, provider, c.model, opt(session_id), opt(route), c.usage, c.facts});
    if (done) engine->charge_shared(*done);
  } catch (...) {
    // Out of memory: the event is lost, never the call.
  }
}

} // namespace korvel
