/*
 * Thin simdjson readers that turn every lookup or conversion error code into nullopt, so field and
 * pointer results chain straight into string_of, count_of and index_of.
 */
#include "providers/decoding/event_fields.h"

namespace korvel {

using simdjson::dom::element;

std::optional<element> field(element v, std::string_view key) {
  simdjson::dom::object object;
  element out;
  if (v.get_object().get(object) || object.at_key(key).get(out)) return std::nullopt;
  return out;
}

std::optional<element> pointer(element v, std::string_view path) {
  element out;
  if (v.at_pointer(path).get(out)) return std::nullopt;
  return out;
}

std::optional<std::string_view> string_of(std::optional<element> v) {
  std::string_view s;
  if (!v || v->get_string().get(s)) return std::nullopt;
  return s;
}

std::optional<std::uint64_t> count_of(std::optional<element> v) {
  std::uint64_t n;
  // Negative integers and floats do not read as unsigned.
  if (!v || v->get_uint64().get(n)) return std::nullopt;
  return n;
}

std::uint32_t index_of(std::optional<element> v) {
  // Only the low 32 bits survive the cast: a count of 4294967297 reads as 1, and anything count_of
  // rejects reads as 0.
  return static_cast<std::uint32_t>(count_of(v).value_or(0));
}

} // namespace korvel
