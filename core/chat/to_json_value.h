// to_json_value: contract values as in-memory JSON values, with the same
// keys and left-out rules as their written text. The request encoders that
// build provider bodies as values use the part and tool forms; the schema
// defaults use the others. Object members end up in key order, as every
// generic value holds them.
#pragma once

#include "core/chat/content.h"
#include "core/chat/descriptors.h"
#include "core/chat/request.h"
#include "core/chat/tools.h"
#include "core/chat/usage_enums.h"
#include "core/json/json_map.h"

#include <vector>

namespace korvel {

JsonValue to_json_value(const ContentPart& v);
JsonValue to_json_value(const std::vector<ContentPart>& v);
// An object with `name` and `parameters` always, `description` and `strict`
// only when present.
JsonValue to_json_value(const ToolDefinitionV1& v);
JsonValue to_json_value(const std::vector<ToolDefinitionV1>& v);
JsonValue to_json_value(const RequestMetadataV1& v); // absent fields left out: {} by default
JsonValue to_json_value(const ProviderCapabilitiesV1& v);
JsonValue to_json_value(UsageCompleteness v);
JsonValue to_json_value(UsageBasis v);

} // namespace korvel
