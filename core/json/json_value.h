// json_value: moving generic JSON values between parsed outside text, the
// in-memory value, and written text.
#pragma once

#include "core/json/json_map.h"
#include "core/result.h"

#include <simdjson.h>
#include <string>

namespace korvel {

// Copies a parsed element into a generic value. Integers keep their kind as
// nlohmann's own parser would give it (non-negative: unsigned, negative:
// integer), floats stay floats; a repeated object key keeps its last value.
// Recursion is bounded by json::kMaxDepth, which documents from json::parse
// never exceed; a deeper element (built some other way) is refused.
Result<JsonValue> json_value_from(simdjson::dom::element v);

// Writes a generic value compactly with object keys in ascending byte order
// and floats as append_f64 writes them (non-finite: null). Iterative, so any
// nesting depth is safe.
void append_json_value(std::string& out, const JsonValue& v);

// Writes a map as a JSON object, entries in key order.
void append_json_map(std::string& out, const JsonMap& m);

} // namespace korvel
