// catalog: the built-in, read-only knowledge of the providers the system can
// talk to — for each OpenAI-compatible provider its slug, aliases, base URLs
// and provider-specific header names; for every provider a versioned
// descriptor (the contract's ProviderDescriptorV1) with its wire family,
// capabilities and a short curated model list. Facts only: no prices. A
// family that is a provider of its own (Anthropic, Gemini, Cohere, Ollama)
// brings its entry in its description (families/family.h).
//
// All data is compiled in and immutable; any thread may call anything here.
// Descriptors and model lists are built anew on every call.
#pragma once

#include "core/chat/descriptors.h"
#include "core/result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::catalog {

struct NamedValue {
  std::string_view name;
  std::string_view value;
};

// One known OpenAI-compatible provider.
struct OpenAiCompatProviderSpec {
  std::string_view slug = {};                        // canonical, lower case
  std::span<const std::string_view> aliases = {};    // other lower-case names
  std::string_view base_url = {};                    // no trailing slash
  std::span<const NamedValue> model_base_urls = {};  // model id prefix -> base URL
  std::span<const NamedValue> header_options = {};   // option name -> HTTP header name
  std::span<const NamedValue> endpoint_options = {}; // option name -> base URL
  std::optional<std::string_view> request_id_header = {};
  std::optional<std::string_view> session_affinity_header = {};
  std::optional<std::string_view> client_request_id_header = {};
};

// Every known OpenAI-compatible provider, in resolution order.
std::span<const OpenAiCompatProviderSpec> openai_compat_providers();

// The entry whose slug or alias equals `name` once trimmed of white space
// (Unicode) and with ASCII letters lower-cased; nullptr when none does.
const OpenAiCompatProviderSpec* resolve_openai_compat_provider(std::string_view name);

// The base URL to use for `model`: the first per-model URL whose prefix
// starts the model id (case-sensitive), else the entry's base URL.
std::string_view base_url_for_model(const OpenAiCompatProviderSpec& spec, std::string_view model);

// A curated model entry: default temperature 1.0 and the display name as
// the one extension.
ModelDescriptorV1 compat_entry(std::string_view id, std::string_view display_name,
                               std::uint64_t max_input_tokens, std::optional<std::uint64_t> max_output_tokens,
                               ProviderCapabilitiesV1 capabilities);

std::vector<ModelDescriptorV1> openai_models();
std::vector<ModelDescriptorV1> anthropic_models();
std::vector<ModelDescriptorV1> gemini_models();
// The curated list of a family's own catalog entry ("anthropic", "gemini");
// empty for any other slug.
std::vector<ModelDescriptorV1> native_models(std::string_view slug);

// The descriptor of a known OpenAI-compatible provider (by slug or alias).
std::optional<ProviderDescriptorV1> openai_compat_descriptor(std::string_view name);
// The descriptor of any known provider, OpenAI-compatible or native.
std::optional<ProviderDescriptorV1> provider_descriptor(std::string_view name);

// The descriptor, or only its model list, as compact JSON, written by the
// contract's writers. Those cannot fail on well-formed values; the one flaw a
// value can carry is text that is not UTF-8, refused here so that it never
// reaches a caller as undecodable bytes.
Result<std::string> descriptor_json(const ProviderDescriptorV1& descriptor);
Result<std::string> models_json(const std::vector<ModelDescriptorV1>& models);

} // namespace korvel::catalog
