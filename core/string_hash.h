// string_hash: a transparent hash for string-keyed unordered maps, so a
// lookup by std::string_view needs no temporary std::string.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace korvel {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

} // namespace korvel
