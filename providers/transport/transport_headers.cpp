/*
 * Applies the fixed list of transport-owned header names. Matching ignores case, stripping erases
 * each listed name, and merging copies the base and then sets each call header that is not on the
 * list.
 */
#include "providers/transport/transport_headers.h"

#include <algorithm>

namespace korvel {

bool is_transport_owned(std::string_view name) noexcept {
  return std::any_of(kTransportOwnedHeaders.begin(), kTransportOwnedHeaders.end(),
                     [&](std::string_view owned) { return same_header_name(owned, name); });
}

HeaderMap strip_transport_owned(HeaderMap headers) {
  for (std::string_view name : kTransportOwnedHeaders)
    headers.erase(name);
  return headers;
}

HeaderMap merge_call_headers(const HeaderMap& base, const HeaderMap& call) {
  HeaderMap out = base;
  for (const auto& [name, value] : call)
    if (!is_transport_owned(name)) out.set(name, value);
  return out;
}

} // namespace korvel
