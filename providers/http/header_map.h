// HeaderMap: HTTP headers with case-insensitive names (stored folded to lower
// case), each name holding one or more values in insertion order. Header
// counts are small, so a flat vector beats any tree or hash here.
#pragma once

#include "core/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel {

class HeaderMap {
public:
  struct Entry {
    std::string name; // lower case
    std::string value;
  };

  // Replaces every value stored under `name` with `value`.
  void set(std::string_view name, std::string value);
  // Adds one more value under `name`, keeping those already there.
  void append(std::string_view name, std::string value);
  void erase(std::string_view name);
  bool contains(std::string_view name) const;
  // The first value stored under `name`.
  std::optional<std::string_view> get(std::string_view name) const;

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

private:
  std::vector<Entry> entries_;
};

// Whether `name` is the header name `lower` in any case. `lower` must be in
// lower case, as HeaderMap stores names and as our constants are written, so
// only `name` is folded. The one case-insensitive name compare of the tree.
inline bool same_header_name(std::string_view lower, std::string_view name) noexcept {
  if (lower.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// RFC 9110 token characters, the only ones a header name may use.
bool is_header_name(std::string_view name) noexcept;
// Tab, visible ASCII, space and bytes of 0x80 and above; no other controls.
bool is_header_value(std::string_view value) noexcept;

// Reads a JSON object of string values into a header map (absent text gives
// an empty map). Errors are the complete messages the host sees, e.g.
// "invalid header name: invalid HTTP header name"; nothing partial is kept.
Result<HeaderMap> parse_headers_json(std::optional<std::string_view> headers_json);

} // namespace korvel
