/*
 * Copies a UsageV2 document field by field into the counts and facts an event records, filling
 * with defaults what UsageV2 may leave absent.
 */
#include "core/metering/call_usage.h"

#include <utility>

namespace korvel {

CallUsage call_usage_of(std::string model, const UsageV2& u) {
  CallUsage c;
  c.model = std::move(model);
  c.usage.tokens_in = u.tokens_in;
  c.usage.tokens_out = u.tokens_out;
  c.usage.cache_creation_tokens = u.cache_creation_tokens;
  c.usage.cache_read_tokens = u.cache_read_tokens;
  // An absent reasoning count becomes 0 and an absent latency source becomes origin, so every
  // CallUsage field holds a value.
  c.usage.reasoning_tokens = u.reasoning_tokens.value_or(0);
  c.usage.reasoning_included = u.reasoning_included;
  c.usage.duration_ms = u.duration_ms;
  c.usage.time_to_first_token_ms = u.time_to_first_token_ms;
  c.facts.completeness = u.completeness;
  c.facts.basis = u.basis;
  c.facts.attempts = u.attempts;
  c.facts.outcome = u.outcome;
  c.facts.upstream_request_id = u.upstream_request_id;
  c.facts.duration_source = u.duration_source.value_or(LatencySource::origin);
  c.facts.time_to_first_token_source = u.time_to_first_token_source.value_or(LatencySource::origin);
  return c;
}

} // namespace korvel
