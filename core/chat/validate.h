// validate: checks on contract values beyond what reading enforces.
//
// ChatRequestV1::validate (declared with the request, defined here) rejects
// a request that reads fine but cannot be used; sanitize_affinity_value makes
// a caller's session key safe as an HTTP header value.
#pragma once

#include "core/chat/request.h"

#include <string>
#include <string_view>

namespace korvel {

// Replaces every C0 control (below U+0020), DEL and C1 control (U+007F to
// U+009F) with "-"; every other character is kept, so the result has as many
// characters as the input. A byte that is not part of valid UTF-8 (possible
// only in text built in code) also becomes "-", so nothing unchecked reaches
// a header.
std::string sanitize_affinity_value(std::string_view value);

} // namespace korvel
