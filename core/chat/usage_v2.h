// usage_v2: the neutral usage record of one logical provider call.
#pragma once

#include "core/chat/usage_enums.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

struct UsageV2 {
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::optional<std::uint64_t> audio_input_tokens{};
  std::optional<std::uint64_t> audio_output_tokens{};
  std::optional<std::uint64_t> reasoning_tokens{};
  // true: reasoning is already inside tokens_out; false: add it separately;
  // absent: unknown (legacy accounting).
  std::optional<bool> reasoning_included{};
  std::optional<std::uint64_t> accepted_prediction_tokens{};
  std::optional<std::uint64_t> rejected_prediction_tokens{};
  UsageCompleteness completeness = UsageCompleteness::unavailable;
  UsageBasis basis = UsageBasis::provider_reported;
  std::uint32_t attempts = 1;
  std::optional<std::string> outcome{};
  std::optional<std::string> upstream_request_id{};
  std::optional<std::uint64_t> duration_ms{};
  std::optional<LatencySource> duration_source{};
  std::optional<std::uint64_t> time_to_first_token_ms{};
  std::optional<LatencySource> time_to_first_token_source{};

  bool operator==(const UsageV2&) const = default;
};

} // namespace korvel
