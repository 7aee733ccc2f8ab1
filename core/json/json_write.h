// json_write: the small pieces the hand-written JSON writers share (usage
// events, aggregate rows). Strings go through json::append_quoted.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::json {

// Appends `v` as a JSON integer.
inline void append_u64(std::string& out, std::uint64_t v) {
  char buf[20];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Appends `,"key":`, the start of an object member that follows another.
// `key` must need no escaping (the writers pass their own field names).
inline void append_next_key(std::string& out, std::string_view key) {
  out += ",\"";
  out += key;
  out += "\":";
}

// Appends `,"key":v`.
inline void append_count(std::string& out, std::string_view key, std::uint64_t v) {
  append_next_key(out, key);
  append_u64(out, v);
}

} // namespace korvel::json
