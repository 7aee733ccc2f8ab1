// request_body: the start every family's encoder shares. A request is
// validated before anything is built from it, and a body begins as the
// caller's native options for the family, so options the contract has no
// field for pass through; keys the encoder sets replace theirs.
#pragma once

#include "core/chat/request.h"
#include "providers/errors/provider_error.h"

#include <nlohmann/json.hpp>
#include <string_view>

namespace korvel {

// extensions[native_key] when it is an object; nullptr otherwise.
const nlohmann::json* native_options(const ChatRequestV1& request, std::string_view native_key);

// The request validated (InvalidRequest with the validation's text), then
// a copy of its native options, or an empty object.
Result<nlohmann::json, ProviderError> begin_request_body(const ChatRequestV1& request,
                                                         std::string_view native_key);

} // namespace korvel
