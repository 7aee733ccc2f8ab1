// json_path: reading a decoded provider answer (an nlohmann value) by a path
// of plain tokens, the way every family's response decoder looks for the
// few members it needs without caring about the rest of the shape.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The value at a path: an object member by name, an array element by
// decimal index (digits without a leading zero, as a JSON pointer writes
// them); nullptr when any step is missing.
const nlohmann::json* json_at(const nlohmann::json& root, std::initializer_list<std::string_view> path);

// The string at a path; nullptr when missing or not a string.
const std::string* string_at(const nlohmann::json& root, std::initializer_list<std::string_view> path);

// A token count at a path: a non-negative integer that fits in 64 bits, else
// absent (negative numbers, floats and other kinds included).
std::optional<std::uint64_t> count_at(const nlohmann::json& root,
                                      std::initializer_list<std::string_view> path);

} // namespace korvel
