// The generic JSON value of the contract and its text-to-value map.
//
// nlohmann's default object type is a std::map, so object members and map
// entries stay in ascending byte order of their keys: the order in which
// every generic object of the contract is held and written.
#pragma once

#include <nlohmann/json.hpp>

namespace korvel {

using JsonValue = nlohmann::json;
using JsonMap = nlohmann::json::object_t;

} // namespace korvel
