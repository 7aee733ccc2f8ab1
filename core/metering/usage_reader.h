// usage_reader: a UsageV2 document read back from its JSON form — what a
// host hands the gateway when it meters a typed call's response or a
// stream's usage event itself.
#pragma once

#include "core/chat/usage_v2.h"
#include "core/result.h"

#include <optional>
#include <simdjson.h>
#include <string>
#include <string_view>

namespace korvel {

// Reads a UsageV2 object: counts as non-negative integers below 2^64, the
// enumerations as their exact strings, unknown keys ignored, null as
// absent. A missing count reads as 0, and the defaulted fields take the
// published document's defaults: `completeness` "unavailable" (nothing says
// the counts are final), `basis` "provider_reported", `attempts` 1. The error
// names the offending key.
Result<UsageV2> read_usage_v2(simdjson::dom::element value);

// What a metered document holds: a ChatResponseV1 (its `model` and `usage`)
// or a stream's usage event (`{"event": "usage", "usage": {...}}`, no model).
struct MeteredDocument {
  std::optional<std::string> model;
  UsageV2 usage;
};

// Reads either form from JSON text (this thread's parser).
Result<MeteredDocument> read_metered_document(std::string_view json_text);

} // namespace korvel
