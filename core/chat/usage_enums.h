// usage_enums: the three small enumerations that describe how trustworthy a
// usage count is. They are shared by the usage event and the chat contract's
// usage document, and both write them as these exact snake_case strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel {

// Whether the token counts are final, partial or unavailable for the call.
enum class UsageCompleteness : std::uint8_t { final, partial, unavailable };

// Whether every count came from the provider or one was derived from bytes.
enum class UsageBasis : std::uint8_t { provider_reported, estimated };

// Who measured a duration: the model-serving origin, or Korvel around the call.
enum class LatencySource : std::uint8_t { origin, boundary };

constexpr std::string_view to_string(UsageCompleteness c) noexcept {
  switch (c) {
  case UsageCompleteness::final:
    return "final";
  case UsageCompleteness::partial:
    return "partial";
  case UsageCompleteness::unavailable:
    return "unavailable";
  }
  return "unavailable";
}

constexpr std::string_view to_string(UsageBasis b) noexcept {
  return b == UsageBasis::estimated ? "estimated" : "provider_reported";
}

constexpr std::string_view to_string(LatencySource s) noexcept {
  return s == LatencySource::boundary ? "boundary" : "origin";
}

// Readers: the exact strings above, nothing else (case-sensitive).
constexpr std::optional<UsageCompleteness> parse_usage_completeness(std::string_view s) noexcept {
  if (s == "final") return UsageCompleteness::final;
  if (s == "partial") return UsageCompleteness::partial;
  if (s == "unavailable") return UsageCompleteness::unavailable;
  return std::nullopt;
}

constexpr std::optional<UsageBasis> parse_usage_basis(std::string_view s) noexcept {
  if (s == "provider_reported") return UsageBasis::provider_reported;
  if (s == "estimated") return UsageBasis::estimated;
  return std::nullopt;
}

constexpr std::optional<LatencySource> parse_latency_source(std::string_view s) noexcept {
  if (s == "origin") return LatencySource::origin;
  if (s == "boundary") return LatencySource::boundary;
  return std::nullopt;
}

} // namespace korvel
