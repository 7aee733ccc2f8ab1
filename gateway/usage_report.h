// usage_report: folding a usage-event sink file (JSON Lines) into aggregate
// rows, for `python -m korvel_gateway report`. Events are read back with the
// core's event reader and folded with the same aggregator as a gateway's
// in-memory events, and a dimension is named the same way for both.
#pragma once

#include "core/metering/stats.h"
#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

struct UsageFold {
  std::string rows_json;                // UsageAggregateV1 rows, a JSON array
  std::uint64_t events = 0;             // events folded
  std::vector<std::uint64_t> malformed; // 1-based numbers of unreadable lines
};

// Folds every event line of `text`; blank lines are skipped. A line that is
// not an event but ends in a whole one (a killed writer's fragment with the
// next line glued to it) counts as malformed and its last event is still
// folded. Pure computation over the buffer; throws only std::bad_alloc.
UsageFold fold_usage_lines(std::string_view text, Dimension dimension,
                           std::size_t cap = UsageAggregator::kDefaultCap);

// The dimension a word names, or the message for a word that names none.
Result<Dimension, std::string> dimension_named(std::string_view word);

} // namespace korvel
