// descriptors: the catalog's documents describing a provider, its models and
// what they support.
#pragma once

#include "core/chat/schema_version.h"
#include "core/json/json_map.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The wire family a provider speaks; declaration order is the documented one.
enum class EndpointFamilyV1 {
  openai_chat_completions,
  openai_responses,
  anthropic_messages,
  gemini_generate_content,
  cohere_chat,
  ollama_chat,
  bedrock_converse,
  host_callback,
};

std::string_view to_string(EndpointFamilyV1);

struct ProviderCapabilitiesV1 {
  bool streaming = false;
  bool tools = false;
  bool parallel_tool_calls = false;
  bool vision = false;
  bool audio_input = false;
  bool file_input = false;
  bool structured_output = false;
  bool reasoning = false;
  bool prompt_cache_usage = false; // the provider reports prompt-cache counts

  bool operator==(const ProviderCapabilitiesV1&) const = default;
};

struct ModelDescriptorV1 {
  std::string id{};
  std::vector<std::string> aliases{};
  std::optional<std::uint64_t> max_input_tokens{};
  std::optional<std::uint64_t> max_output_tokens{};
  std::optional<double> default_temperature{};
  ProviderCapabilitiesV1 capabilities{};
  std::optional<std::string> endpoint_url{}; // replaces the provider's base URL
  JsonMap extensions{};

  bool operator==(const ModelDescriptorV1&) const = default;
};

struct ProviderDescriptorV1 {
  std::string schema_version{schema_v1()};
  std::string slug{};
  std::vector<std::string> aliases{};
  EndpointFamilyV1 endpoint_family = EndpointFamilyV1::openai_chat_completions;
  std::string base_url{};
  ProviderCapabilitiesV1 capabilities{};
  std::vector<ModelDescriptorV1> models{};
  JsonMap extensions{};

  bool operator==(const ProviderDescriptorV1&) const = default;
};

} // namespace korvel
