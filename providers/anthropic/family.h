// family: Anthropic's Messages API. Calls go to "{base}/v1/messages" with
// the API version header and the credential (x-api-key, or a bearer token
// when the handle chose it); the stream's usage is sniffed from the two
// events Messages reports it in.
#pragma once

#include "providers/family/family.h"

#include <string_view>

namespace korvel {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::string_view kAnthropicRequestIdHeader = "anthropic-request-id";

const Family& anthropic_family() noexcept;

} // namespace korvel
