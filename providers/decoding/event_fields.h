// event_fields: reading one parsed stream event (a simdjson element that
// borrows this thread's parser). Every accessor tolerates any shape: a
// missing member, a member of the wrong kind or a non-object parent reads as
// nothing, so a stream decoder states only what it looks for.
#pragma once

#include <cstdint>
#include <optional>
#include <simdjson.h>
#include <string_view>

namespace korvel {

// A member of an object element; nothing for other elements or a missing key.
std::optional<simdjson::dom::element> field(simdjson::dom::element v, std::string_view key);
// The element at a JSON pointer ("/choices/0/delta"); nothing when missing.
std::optional<simdjson::dom::element> pointer(simdjson::dom::element v, std::string_view path);

// The text of a string element; nothing for other kinds.
std::optional<std::string_view> string_of(std::optional<simdjson::dom::element> v);
// A count: a non-negative integer that fits in 64 bits; nothing otherwise.
std::optional<std::uint64_t> count_of(std::optional<simdjson::dom::element> v);
// A stream's block or tool index: the low 32 bits of a non-negative integer,
// 0 for anything else (negative numbers and floats included).
std::uint32_t index_of(std::optional<simdjson::dom::element> v);

} // namespace korvel
