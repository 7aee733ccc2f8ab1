/*
 * Reads a sink file's JSON Lines one at a time, folds each readable event into a usage aggregator,
 * and collects the numbers of the lines that are not events. dimension_named turns a word into the
 * Dimension that the report groups by.
 */
#include "gateway/usage_report.h"

#include "core/json/json_doc.h"
#include "core/metering/event.h"

#include <optional>

namespace korvel {

namespace {

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

} // namespace

UsageFold fold_usage_lines(std::string_view text, Dimension dimension, std::size_t cap) {
  UsageFold out;
  UsageAggregator aggregator(dimension, cap);
  std::uint64_t line_no = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed is taken whole, and a trailing line feed ends the loop
    // without producing an extra empty line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Blank lines are counted too, so the malformed numbers match the file's own line numbers.
    ++line_no;
    if (blank(line)) continue;
    auto event = read_usage_event(line);
    if (!event) {
      // The line is unreadable, but a whole event glued after a killed
      // writer's fragment was already returned to its caller: keep it.
      out.malformed.push_back(line_no);
      if (std::optional<UsageEvent> glued = read_event_after_fragment(line)) {
        aggregator.add(*glued);
        ++out.events;
      }
      continue;
    }
    aggregator.add(*event);
    ++out.events;
  }
  out.rows_json = to_json(aggregator.rows());
  return out;
}

Result<Dimension, std::string> dimension_named(std::string_view word) {
  if (std::optional<Dimension> dimension = Dimension::parse(word)) return *dimension;
  return unexpected("unknown usage dimension " + json::debug_quoted(word) +
                    "; expected one of subject, group, provider, model, key, session, total");
}

} // namespace korvel
