// event: the neutral usage event emitted once per metered model call, its
// billable-token count, and its JSON form (the usage-event wire format,
// major version "1") with a reader for it.
//
// An event is a plain value: it owns its strings, has no interior sharing and
// may be moved between threads freely. It carries tokens and milliseconds,
// never money.
#pragma once

#include "core/chat/usage_enums.h"
#include "core/metering/usage.h"
#include "core/result.h"

#include <cstdint>
#include <optional>
#include <simdjson.h>
#include <string>
#include <string_view>

namespace korvel {

// Cost basis of the backend that served a call.
enum class Backend : std::uint8_t { external, self_hosted };

constexpr std::string_view to_string(Backend b) noexcept {
  return b == Backend::self_hosted ? "self_hosted" : "external";
}
std::optional<Backend> parse_backend(std::string_view s) noexcept;

// The major version every event of this build carries.
inline constexpr std::string_view kWireContractVersion = "1";

struct UsageEvent {
  std::string schema_version{kWireContractVersion};
  std::string request_id;
  std::string occurred_at;
  std::string provider;
  std::string model;
  Backend backend = Backend::external;
  std::optional<std::string> virtual_key_id;
  std::optional<std::string> subject_id;
  std::optional<std::string> group_id;
  std::optional<std::string> route;
  std::optional<std::string> session_id;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> run_id;
  std::optional<std::string> step_id;
  std::optional<std::string> parent_id;
  std::optional<std::string> trace_context;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  UsageCompleteness usage_completeness = UsageCompleteness::unavailable;
  UsageBasis usage_basis = UsageBasis::provider_reported;
  std::uint32_t attempts = 1;
  std::optional<std::string> outcome;
  std::optional<std::string> upstream_request_id;
  std::optional<double> gpu_seconds;
  std::optional<std::uint64_t> duration_ms;
  std::optional<LatencySource> duration_source;
  std::optional<std::uint64_t> time_to_first_token_ms;
  std::optional<LatencySource> time_to_first_token_source;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<bool> reasoning_included;

  // A fresh event: counts 0, every optional field absent, "unavailable",
  // "provider_reported", one attempt. (`new` in the contract's naming.)
  static UsageEvent make(std::string request_id, std::string occurred_at, std::string provider,
                         std::string model, Backend backend);

  // Setters consume the event and hand it back, so construction reads as one
  // chain: make, then attribution, session, route, then apply().
  UsageEvent with_attribution(std::optional<std::string> virtual_key_id,
                              std::optional<std::string> subject_id, std::optional<std::string> group_id) &&;
  UsageEvent with_session(std::optional<std::string> session_id) &&;
  UsageEvent with_route(std::optional<std::string> route) &&;

  // What budgets are charged and aggregates sum (see billable_tokens below).
  std::uint64_t billable_tokens() const noexcept;

  bool operator==(const UsageEvent&) const = default;
};

// Fills `event` from a parser's result (ParsedUsage::apply in the contract's
// naming): counts, reasoning, origin-reported durations, and a completed
// call's defaults ("final", at least one attempt, outcome "success").
UsageEvent apply(const ParsedUsage& usage, UsageEvent event);

// What a call reported about itself, beside its counts: how complete and
// how trustworthy the counts are, its attempts and outcome, the provider's
// request id, and who measured each latency. The defaults are what apply()
// gives a completed call metered from its body; a typed call brings its own.
struct CallFacts {
  UsageCompleteness completeness = UsageCompleteness::final;
  UsageBasis basis = UsageBasis::provider_reported;
  std::uint32_t attempts = 1;
  std::optional<std::string> outcome = std::string("success");
  std::optional<std::string> upstream_request_id;
  LatencySource duration_source = LatencySource::origin;
  LatencySource time_to_first_token_source = LatencySource::origin;

  bool operator==(const CallFacts&) const = default;
};

// As apply(usage, event), then the call's own facts: an "unavailable" or
// "partial" completeness, an "error" outcome and the like are kept as given.
UsageEvent apply(const ParsedUsage& usage, const CallFacts& facts, UsageEvent event);

// Billable tokens of a call: fresh input + cache writes + cache reads +
// output + reasoning that is known (or evidently) not inside the output,
// each addition saturating at 2^64 - 1. Cache tokens count in full.
std::uint64_t billable_tokens(std::uint64_t tokens_in, std::uint64_t tokens_out,
                              std::uint64_t cache_creation_tokens, std::uint64_t cache_read_tokens,
                              std::optional<std::uint64_t> reasoning_tokens,
                              std::optional<bool> reasoning_included) noexcept;

// Appends the event's compact JSON object (no line break): keys in field
// order, absent optional fields left out, a non-finite gpu_seconds as null.
void append_json(std::string& out, const UsageEvent& event);
std::string to_json(const UsageEvent& event);

// Reads one event from its JSON form. Unknown keys are ignored and null
// reads as absent for optional fields; a missing required field, a value of
// the wrong type or range, or a schema_version other than "1" is an error.
Result<UsageEvent> read_usage_event(simdjson::dom::element value);
// As above, from JSON text (parsed with this thread's parser).
Result<UsageEvent> read_usage_event(std::string_view json_text);

// A writer killed in the middle of its `write` can leave the cut-off start
// of its line, which the next writer's whole line is then glued to. For a
// line that does not read as an event, the event of the whole line at its
// end: the last place where a line of ours starts (`{"schema_version":`,
// always the first key), when what follows reads as an event. Linear in
// the line's length, however hostile it is.
std::optional<UsageEvent> read_event_after_fragment(std::string_view line);

} // namespace korvel
