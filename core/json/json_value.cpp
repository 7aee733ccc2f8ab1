/*
 * Converts simdjson's parsed elements into the generic JsonValue and writes JsonValue back as
 * compact JSON. convert copies a parsed tree recursively under the json::kMaxDepth cap, so the
 * copy outlives the parser's buffers. The writer walks values with its own stack instead of
 * recursing and uses the same quoting and float layout as the contract writers.
 */
#include "core/json/json_value.h"

#include "core/json/json_doc.h"
#include "core/json/json_number.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace korvel {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The cap applies only to arrays and objects. The root is at depth 0, so the 129th nested
// container is rejected. A false from any child fails the whole conversion.
bool convert(element v, JsonValue& out, std::size_t depth) {
  switch (v.type()) {
  case element_type::NULL_VALUE:
    out = nullptr;
    return true;
  case element_type::BOOL:
    out = bool(v);
    return true;
  case element_type::INT64: {
    // A non-negative int64 is stored as unsigned, so 5 becomes number_unsigned whether simdjson
    // read it as INT64 or UINT64.
    std::int64_t i = int64_t(v);
    if (i >= 0)
      out = static_cast<std::uint64_t>(i);
    else
      out = i;
    return true;
  }
  case element_type::UINT64:
    out = uint64_t(v);
    return true;
  case element_type::DOUBLE:
    out = double(v);
    return true;
  case element_type::STRING:
    out = std::string(std::string_view(v));
    return true;
  case element_type::ARRAY: {
    if (depth >= json::kMaxDepth) return false;
    out = JsonValue::array();
    auto& arr = out.get_ref<JsonValue::array_t&>();
    for (element item : simdjson::dom::array(v)) {
      arr.emplace_back();
      if (!convert(item, arr.back(), depth + 1)) return false;
    }
    return true;
  }
  case element_type::OBJECT: {
    if (depth >= json::kMaxDepth) return false;
    out = JsonValue::object();
    auto& obj = out.get_ref<JsonValue::object_t&>();
    for (auto field : simdjson::dom::object(v)) {
      JsonValue item;
      if (!convert(field.value, item, depth + 1)) return false;
      // With a duplicate key, insert_or_assign keeps the later value.
      obj.insert_or_assign(std::string(field.key), std::move(item));
    }
    return true;
  }
  }
  // Any element type not handled above fails the conversion.
  return false;
}

template <class Int> void append_int(std::string& out, Int i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// Writes a scalar; returns false for arrays and objects.
bool append_scalar(std::string& out, const JsonValue& v) {
  switch (v.type()) {
  case JsonValue::value_t::boolean:
    out += v.get<bool>() ? "true" : "false";
    return true;
  case JsonValue::value_t::number_integer:
    append_int(out, v.get<std::int64_t>());
    return true;
  case JsonValue::value_t::number_unsigned:
    append_int(out, v.get<std::uint64_t>());
    return true;
  case JsonValue::value_t::number_float:
    append_f64(out, v.get<double>());
    return true;
  case JsonValue::value_t::string:
    json::append_quoted(out, v.get_ref<const std::string&>());
    return true;
  case JsonValue::value_t::array:
  case JsonValue::value_t::object:
    return false;
  // Binary and discarded values have no JSON text; they never come from
  // parsed input.
  case JsonValue::value_t::null:
  case JsonValue::value_t::binary:
  case JsonValue::value_t::discarded:
    out += "null";
    return true;
  }
  out += "null";
  return true;
}

} // namespace

Result<JsonValue> json_value_from(simdjson::dom::element v) {
  JsonValue out;
  // Any failure in convert is reported with this single message.
  if (!convert(v, out, 0)) return unexpected(std::string("JSON value nested too deeply"));
  return out;
}

// Trace for {"a":[1]}: open writes {, the frame writes "a":, and the array is not a scalar, so
// open writes [. That frame writes 1, then ] when its iterator ends, and the root frame then
// writes }.
void append_json_value(std::string& out, const JsonValue& root) {
  if (append_scalar(out, root)) return;
  // An explicit stack instead of recursion: values built in code have no
  // depth cap.
  struct Frame {
    const JsonValue* container;
    JsonValue::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  auto open = [&](const JsonValue& c) {
    out.push_back(c.is_object() ? '{' : '[');
    stack.push_back({&c, c.cbegin(), true});
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.container->cend()) {
      out.push_back(f.container->is_object() ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!f.first) out.push_back(',');
    f.first = false;
    if (f.container->is_object()) {
      json::append_quoted(out, f.it.key());
      out.push_back(':');
    }
    const JsonValue& item = *f.it;
    ++f.it; // before open(): the push may reallocate the stack
    if (!append_scalar(out, item)) open(item);
  }
}

// The top-level object is written straight from the map in its key order. Each value goes through
// append_json_value, so nested values of any depth are written without recursion.
void append_json_map(std::string& out, const JsonMap& m) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out.push_back(',');
    first = false;
    json::append_quoted(out, key);
    out.push_back(':');
    append_json_value(out, value);
  }
  out.push_back('}');
}

} // namespace korvel
