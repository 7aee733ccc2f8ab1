/*
 * Implements HeaderMap over a flat vector of folded names, together with the token and value
 * checks that both the JSON reader here and request preparation rely on. parse_headers_json checks
 * every entry before it returns the map.
 */
#include "providers/http/header_map.h"

#include "core/json/json_doc.h"

#include <algorithm>

namespace korvel {

namespace {

// Only ASCII A to Z are lowered; every other byte stays as it is.
std::string folded(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

} // namespace

void HeaderMap::set(std::string_view name, std::string value) {
  // Erasing first leaves the name with a single value and moves it to the end of the order.
  erase(name);
  entries_.push_back({folded(name), std::move(value)});
}

void HeaderMap::append(std::string_view name, std::string value) {
  entries_.push_back({folded(name), std::move(value)});
}

void HeaderMap::erase(std::string_view name) {
  // Stored names are already lower case, so they go in the first argument and only `name` is
  // folded.
  std::erase_if(entries_, [&](const Entry& e) { return same_header_name(e.name, name); });
}

bool HeaderMap::contains(std::string_view name) const { return get(name).has_value(); }

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const Entry& e : entries_)
    if (same_header_name(e.name, name)) return e.value;
  return std::nullopt;
}

bool is_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_header_value(std::string_view value) noexcept {
  // Compared as unsigned, so bytes of 0x80 and above pass, while CR and LF, both below 0x20, are
  // refused.
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); });
}

Result<HeaderMap> parse_headers_json(std::optional<std::string_view> headers_json) {
  HeaderMap map;
  if (!headers_json) return map;
  auto doc = json::parse(*headers_json);
  if (!doc) return unexpected("headers_json must be a string map: " + doc.error());
  simdjson::dom::object obj;
  if (doc->get_object().get(obj))
    return unexpected(std::string("headers_json must be a string map: expected an object of strings"));
  // Check every value before converting any entry, so a non-string value is
  // reported as the map error it is, whatever order the entries come in.
  for (auto [key, value] : obj)
    if (!value.is_string())
      return unexpected("headers_json must be a string map: value of " + json::debug_quoted(key) +
                        " is not a string");
  for (auto [key, value] : obj) {
    if (!is_header_name(key)) return unexpected(std::string("invalid header name: invalid HTTP header name"));
    // The first pass proved that every value is a string, so this unchecked read holds.
    std::string_view text = value.get_string().value_unsafe();
    if (!is_header_value(text))
      return unexpected(std::string("invalid header value: failed to parse header value"));
    // set, not append: keys repeated or differing only in case keep the last one's value.
    map.set(key, std::string(text));
  }
  return map;
}

} // namespace korvel
