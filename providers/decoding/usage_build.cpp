/*
 * Copies the transport's parsed usage into a contract usage field by field, marking each duration
 * the provider gave as origin-sourced.
 */
#include "providers/decoding/usage_build.h"

namespace korvel {

UsageV2 usage_from_parsed(const ParsedUsage& parsed, UsageCompleteness completeness) {
  UsageV2 u;
  u.tokens_in = parsed.tokens_in;
  u.tokens_out = parsed.tokens_out;
  u.cache_creation_tokens = parsed.cache_creation_tokens;
  u.cache_read_tokens = parsed.cache_read_tokens;
  u.reasoning_included = parsed.reasoning_included;
  u.duration_ms = parsed.duration_ms;
  if (u.duration_ms) u.duration_source = LatencySource::origin;
  u.time_to_first_token_ms = parsed.time_to_first_token_ms;
  if (u.time_to_first_token_ms) u.time_to_first_token_source = LatencySource::origin;
  u.completeness = completeness;
  u.basis = UsageBasis::provider_reported;
  // Zero marks the attempts as not yet known; a stream decoder's emit_usage, for one, overwrites
  // it with the stream's own attempts.
  u.attempts = 0;
  return u;
}

} // namespace korvel
