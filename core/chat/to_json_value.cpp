/*
 * Builds generic JSON values from contract structs. Each struct becomes an object, each vector an
 * array of its elements' values, and each usage enum its to_string text. Optional members go
 * through put_if, so an absent optional never yields a key, not even a null.
 */
#include "core/chat/to_json_value.h"

#include <optional>
#include <string>
#include <type_traits>

namespace korvel {

namespace {

// Sets the key only when the optional holds a string; an empty string still counts as present and
// is written.
void put_if(JsonValue& obj, const char* key, const std::optional<std::string>& v) {
  if (v) obj[key] = *v;
}

} // namespace

JsonValue to_json_value(const ContentPart& v) {
  JsonValue obj = JsonValue::object();
  // The type key is written first from v.type(), and the visited alternative then adds its own
  // keys beside it.
  obj["type"] = std::string(v.type());
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ContentPart::Text>) {
          obj["text"] = p.text;
        } else if constexpr (std::is_same_v<P, ContentPart::ImageUrl>) {
          obj["image_url"] = p.image_url;
          put_if(obj, "detail", p.detail);
        } else if constexpr (std::is_same_v<P, ContentPart::InputAudio>) {
          obj["data"] = p.data;
          obj["format"] = p.format;
        } else {
          put_if(obj, "file_id", p.file_id);
          put_if(obj, "file_data", p.file_data);
          put_if(obj, "filename", p.filename);
        }
      },
      v.value);
  return obj;
}

JsonValue to_json_value(const std::vector<ContentPart>& v) {
  JsonValue arr = JsonValue::array();
  for (const auto& p : v)
    arr.push_back(to_json_value(p));
  return arr;
}

JsonValue to_json_value(const ToolDefinitionV1& v) {
  JsonValue obj = JsonValue::object();
  obj["name"] = v.name;
  put_if(obj, "description", v.description);
  obj["parameters"] = v.parameters;
  // strict is written as a bool whenever it is set, false included; when it is unset the key is
  // left out.
  if (v.strict) obj["strict"] = *v.strict;
  return obj;
}

JsonValue to_json_value(const std::vector<ToolDefinitionV1>& v) {
  JsonValue arr = JsonValue::array();
  for (const auto& t : v)
    arr.push_back(to_json_value(t));
  return arr;
}

JsonValue to_json_value(const RequestMetadataV1& v) {
  JsonValue obj = JsonValue::object();
  put_if(obj, "session_id", v.session_id);
  put_if(obj, "virtual_key_id", v.virtual_key_id);
  put_if(obj, "subject_id", v.subject_id);
  put_if(obj, "group_id", v.group_id);
  put_if(obj, "route", v.route);
  put_if(obj, "idempotency_key", v.idempotency_key);
  put_if(obj, "run_id", v.run_id);
  put_if(obj, "step_id", v.step_id);
  put_if(obj, "parent_id", v.parent_id);
  put_if(obj, "trace_context", v.trace_context);
  return obj;
}

JsonValue to_json_value(const ProviderCapabilitiesV1& v) {
  // Every capability is written, false or not, so the object always has these nine keys.
  return JsonValue::object({{"streaming", v.streaming},
                            {"tools", v.tools},
                            {"parallel_tool_calls", v.parallel_tool_calls},
                            {"vision", v.vision},
                            {"audio_input", v.audio_input},
                            {"file_input", v.file_input},
                            {"structured_output", v.structured_output},
                            {"reasoning", v.reasoning},
                            {"prompt_cache_usage", v.prompt_cache_usage}});
}

JsonValue to_json_value(UsageCompleteness v) { return std::string(to_string(v)); }
JsonValue to_json_value(UsageBasis v) { return std::string(to_string(v)); }

} // namespace korvel
