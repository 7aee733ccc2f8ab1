// reader: a ChatRequestV1 from a caller's JSON text.
#pragma once

#include "core/chat/request.h"
#include "core/result.h"

#include <string_view>

namespace korvel {

// Reads one complete JSON text (nothing but white space after the value)
// into a request: unknown keys ignored, null as absent for optional keys,
// repeated keys refused. On failure nothing is returned but the reader's
// text ("missing field `model` at line 1 column 2", ...); the semantic
// checks are ChatRequestV1::validate's.
//
// Uses this thread's json::parse parser, so elements from an earlier
// json::parse on the same thread are invalidated.
Result<ChatRequestV1> parse_chat_request(std::string_view text);

} // namespace korvel
