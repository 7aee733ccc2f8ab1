// provider_error_v1: the typed error document a failed provider call
// surfaces as (the exception message, and the payload of a stream's error
// event). The provider layer builds it from its own error values.
#pragma once

#include "core/json/json_map.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

struct ProviderErrorV1 {
  std::string code{}; // snake_case, e.g. "rate_limited"
  std::string message{};
  bool retryable = false;
  std::optional<std::uint16_t> http_status{};
  std::optional<std::string> provider{};
  std::optional<std::string> request_id{};
  JsonMap details{};

  bool operator==(const ProviderErrorV1&) const = default;
};

} // namespace korvel
