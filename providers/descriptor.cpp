/*
 * Writes provider and model descriptors as JSON text by hand, appending to one string in a fixed
 * member order. to_json opens the object, key writes each separator and name, and the write_
 * helpers fill in the values. Optional members are left out when absent or empty rather than
 * written as null. Only extensions passes through nlohmann, whose exception to_json turns into an
 * error result, dropping the partly written text.
 */
#include "providers/descriptor.h"

#include "core/json_doc.h"

#include <charconv>

namespace korvel::catalog {

namespace {

using Json = nlohmann::json;

void key(std::string& out, std::string_view name) {
  // Every caller pushes '{' before its first key, so out is never empty here; a comma precedes
  // each member except the first.
  if (out.back() != '{') out.push_back(',');
  json::append_quoted(out, name);
  out.push_back(':');
}

void write_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  // 24 bytes hold the 20 digits of the largest 64-bit value.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_strings(std::string& out, const std::vector<std::string>& values) {
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    json::append_quoted(out, values[i]);
  }
  out.push_back(']');
}

void write_capabilities(std::string& out, const Capabilities& c) {
  // Every flag is written, true or false, always in this order.
  const std::pair<std::string_view, bool> flags[] = {
      {"streaming", c.streaming},
      {"tools", c.tools},
      {"parallel_tool_calls", c.parallel_tool_calls},
      {"vision", c.vision},
      {"audio_input", c.audio_input},
      {"file_input", c.file_input},
      {"structured_output", c.structured_output},
      {"reasoning", c.reasoning},
      {"prompt_cache_usage", c.prompt_cache_usage},
  };
  out.push_back('{');
  for (const auto& [name, on] : flags) {
    key(out, name);
    out += on ? "true" : "false";
  }
  out.push_back('}');
}

// nlohmann writes object members in key order and refuses text that is not
// UTF-8; that refusal is the one way writing a descriptor can fail.
void write_extensions(std::string& out, const Json& extensions) {
  key(out, "extensions");
  out += extensions.dump();
}

void write_model(std::string& out, const ModelDescriptor& m) {
  out.push_back('{');
  key(out, "id");
  json::append_quoted(out, m.id);
  if (!m.aliases.empty()) {
    key(out, "aliases");
    write_strings(out, m.aliases);
  }
  if (m.max_input_tokens) {
    key(out, "max_input_tokens");
    write_u64(out, *m.max_input_tokens);
  }
  if (m.max_output_tokens) {
    key(out, "max_output_tokens");
    write_u64(out, *m.max_output_tokens);
  }
  if (m.default_temperature) {
    key(out, "default_temperature");
    out += Json(*m.default_temperature).dump(); // shortest form, always with a fraction: 1.0
  }
  key(out, "capabilities");
  write_capabilities(out, m.capabilities);
  if (m.endpoint_url) {
    key(out, "endpoint_url");
    json::append_quoted(out, *m.endpoint_url);
  }
  // Only a non-empty object is written; a null, array or scalar extensions value is left out
  // entirely.
  if (m.extensions.is_object() && !m.extensions.empty()) write_extensions(out, m.extensions);
  out.push_back('}');
}

void write_models(std::string& out, std::span<const ModelDescriptor> models) {
  out.push_back('[');
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (i) out.push_back(',');
    write_model(out, models[i]);
  }
  out.push_back(']');
}

} // namespace

std::string_view to_string(EndpointFamily family) {
  switch (family) {
  case EndpointFamily::openai_chat_completions:
    return "openai_chat_completions";
  case EndpointFamily::openai_responses:
    return "openai_responses";
  case EndpointFamily::anthropic_messages:
    return "anthropic_messages";
  case EndpointFamily::gemini_generate_content:
    return "gemini_generate_content";
  case EndpointFamily::cohere_chat:
    return "cohere_chat";
  case EndpointFamily::ollama_chat:
    return "ollama_chat";
  case EndpointFamily::bedrock_converse:
    return "bedrock_converse";
  case EndpointFamily::host_callback:
    return "host_callback";
  }
  // Reached only for a value outside the enumerators, which falls back to the first family's name.
  return "openai_chat_completions";
}

Result<std::string> to_json(const ProviderDescriptor& d) {
  std::string out;
  out.reserve(128);
  try {
    out.push_back('{');
    key(out, "schema_version");
    json::append_quoted(out, d.schema_version);
    key(out, "slug");
    json::append_quoted(out, d.slug);
    if (!d.aliases.empty()) {
      key(out, "aliases");
      write_strings(out, d.aliases);
    }
    key(out, "endpoint_family");
    json::append_quoted(out, to_string(d.endpoint_family));
    key(out, "base_url");
    json::append_quoted(out, d.base_url);
    key(out, "capabilities");
    write_capabilities(out, d.capabilities);
    // An empty list omits "models" instead of writing [].
    if (!d.models.empty()) {
      key(out, "models");
      write_models(out, d.models);
    }
    if (d.extensions.is_object() && !d.extensions.empty()) write_extensions(out, d.extensions);
    out.push_back('}');
  } catch (const Json::exception& e) {
    return unexpected(std::string(e.what()));
  }
  return out;
}

// The model list alone, as a JSON array, with the same error rule as a whole descriptor.
Result<std::string> to_json(std::span<const ModelDescriptor> models) {
  std::string out;
  out.reserve(128);
  try {
    write_models(out, models);
  } catch (const Json::exception& e) {
    return unexpected(std::string(e.what()));
  }
  return out;
}

} // namespace korvel::catalog
