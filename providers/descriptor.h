// descriptor: the provider and model descriptors the catalog serves, and
// their compact JSON form (ProviderDescriptorV1, ModelDescriptorV1 and
// ProviderCapabilitiesV1 on the wire).
//
// Plain values owned by whoever holds them; writing is safe from any thread.
#pragma once

#include "core/result.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::catalog {

// The wire families a provider may speak (EndpointFamilyV1).
enum class EndpointFamily : std::uint8_t {
  openai_chat_completions,
  openai_responses,
  anthropic_messages,
  gemini_generate_content,
  cohere_chat,
  ollama_chat,
  bedrock_converse,
  host_callback,
};

std::string_view to_string(EndpointFamily family);

// What a provider or a model supports; everything false unless stated.
struct Capabilities {
  bool streaming = false;
  bool tools = false;
  bool parallel_tool_calls = false;
  bool vision = false;
  bool audio_input = false;
  bool file_input = false;
  bool structured_output = false;
  bool reasoning = false;
  bool prompt_cache_usage = false;

  bool operator==(const Capabilities&) const = default;
};

struct ModelDescriptor {
  std::string id;
  std::vector<std::string> aliases;
  std::optional<std::uint64_t> max_input_tokens;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<double> default_temperature;
  Capabilities capabilities;
  std::optional<std::string> endpoint_url;
  nlohmann::json extensions = nlohmann::json::object(); // members kept in key order
};

struct ProviderDescriptor {
  std::string schema_version = "1";
  std::string slug;
  std::vector<std::string> aliases;
  EndpointFamily endpoint_family = EndpointFamily::openai_chat_completions;
  std::string base_url;
  Capabilities capabilities;
  std::vector<ModelDescriptor> models;
  nlohmann::json extensions = nlohmann::json::object(); // members kept in key order
};

// Compact JSON, keys in declaration order, empty lists and maps and absent
// values left out. Fails only if an extension holds text that is not UTF-8.
Result<std::string> to_json(const ProviderDescriptor& descriptor);
Result<std::string> to_json(std::span<const ModelDescriptor> models);

} // namespace korvel::catalog
