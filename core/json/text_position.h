// text_position: where in a JSON text a value sits, for reader errors.
//
// The DOM parser keeps no source offsets, so on the (rare) error path the
// reader records the value's path — the member or element index at each
// level — and this module walks the original text to find it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace korvel {

// Which character of the located value an error points at.
enum class TextAnchor {
  value_start, // the first character (an opening bracket, say)
  value_end,   // the last character (a closing quote, brace or digit)
  key_end,     // the closing quote of the member's key (last step must be an object member)
};

struct TextPosition {
  std::size_t line = 1;   // 1-based
  std::size_t column = 1; // 1-based, counted in bytes
};

// Walks `text`, which must hold one well-formed JSON value, down `path`
// (member index in an object, element index in an array, per level).
// Returns nothing when the text does not have that shape. Iterative; no
// recursion whatever the nesting.
std::optional<TextPosition> locate_in_json(std::string_view text, std::span<const std::uint32_t> path,
                                           TextAnchor anchor);

} // namespace korvel
