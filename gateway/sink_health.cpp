/*
 * Turns each sink write's outcome into news about a change of health, and reports that news to the
 * diagnostics target.
 */
#include "gateway/sink_health.h"

#include "core/diag.h"

#include <string_view>
#include <system_error>

namespace korvel {

void SinkNews::report(const std::string& path) const noexcept {
  if (failing)
    diag::warn("korvel.sink", "usage sink cannot be written; events are kept in memory only",
               {{"path", path},
                {"error", std::string_view(std::error_code(error, std::generic_category()).message())}});
  else if (recovered)
    diag::emit(diag::Level::info, "korvel.sink", "usage sink written again",
               {{"path", path}, {"lost", lost}});
}

SinkNews SinkHealth::after_write(int error) noexcept {
  SinkNews news;
  if (error != 0) {
    // Only the first failure of a run is flagged; later ones just count. Three failures and then a
    // success give one warning, then a recovery with lost = 3.
    news.failing = !failing_;
    news.error = error;
    failing_ = true;
    ++lost_;
  } else if (failing_) {
    news.recovered = true;
    news.lost = lost_;
    failing_ = false;
    lost_ = 0;
  }
  return news;
}

} // namespace korvel
