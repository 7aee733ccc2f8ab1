// The contract's major version, carried by every document that has a
// `schema_version` key.
#pragma once

#include <string_view>

namespace korvel {

// "1": the default of every `schema_version` field and the value producers
// of responses and descriptors put there.
constexpr std::string_view schema_v1() noexcept { return "1"; }

} // namespace korvel
