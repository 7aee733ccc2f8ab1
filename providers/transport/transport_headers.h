// transport_headers: the header rules every family transport shares. A
// transport sets a few names itself (credential, protocol, framing); neither
// the handle's configured headers nor a call's wire headers may supply them.
#pragma once

#include "providers/http/header_map.h"

#include <array>
#include <string_view>

namespace korvel {

inline constexpr std::array<std::string_view, 7> kTransportOwnedHeaders = {
    "authorization", "host",           "content-type",     "accept-encoding",
    "x-api-key",     "x-goog-api-key", "anthropic-version"};

// Case-insensitive, as header names compare.
bool is_transport_owned(std::string_view name) noexcept;

// `headers` without any value of a transport-owned name.
HeaderMap strip_transport_owned(HeaderMap headers);

// `base` with each (name, value) of `call`, in order, set over it (replacing
// every earlier value of that name), transport-owned names skipped. A call
// header thus wins over a base header, and of several call values for one
// name the last one is sent.
HeaderMap merge_call_headers(const HeaderMap& base, const HeaderMap& call);

} // namespace korvel
