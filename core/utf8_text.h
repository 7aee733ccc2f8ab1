// utf8_text: the few UTF-8 operations outside text needs (provider bodies,
// header values, names): validation, lossy decoding, walking characters, Unicode white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at `pos`. On a malformed sequence returns
// kReplacement and advances over its maximal invalid prefix (at least one
// byte), the same substitution rule as WHATWG and Python's "replace".
char32_t decode(std::string_view s, std::size_t& pos) noexcept;

bool is_valid(std::string_view s) noexcept;

// `s` with every malformed sequence replaced by U+FFFD.
std::string lossy(std::string_view s);

void append(std::string& out, char32_t c);

// Unicode White_Space (tab to carriage return, space, U+0085, U+00A0, ...).
bool is_white_space(char32_t c) noexcept;

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) noexcept;

// The first `n` characters of valid UTF-8 text (all of it when shorter).
std::string_view prefix_chars(std::string_view s, std::size_t n) noexcept;

} // namespace korvel::utf8
