/*
 * Holds static tables of OpenAI-compatible providers and curated model rows. It turns them,
 * together with the catalog entries of native families from the registry, into provider and model
 * descriptors. Lookup names are trimmed of Unicode white space and ASCII-lowercased before they
 * are compared with each slug and alias. provider_descriptor searches the compatible table first
 * and then the registered families, so the compatible table wins when both answer to a name.
 * descriptor_json and models_json write descriptors as JSON text and refuse output that is not
 * valid UTF-8.
 */
#include "providers/handles/catalog.h"

#include "core/chat/writer.h"
#include "providers/families/registry.h"

#include <cstdint>
#include <simdjson.h>
#include <string>

namespace korvel::catalog {

namespace {

// ---- OpenAI-compatible providers -----------------------------------------

// Moonshot serves its newest models from the international platform only.
constexpr std::string_view kMoonshotInternational = "https://api.moonshot.ai/v1";

constexpr std::string_view kMoonshotAliases[] = {"kimi"};
// A model id that starts with this entry's name, including longer ids with that prefix, uses the
// listed URL instead of the provider's base_url; see base_url_for_model.
constexpr NamedValue kMoonshotModelUrls[] = {{"kimi-k3", kMoonshotInternational}};

constexpr std::string_view kGroqAliases[] = {"groqcloud"};

// Maps an option name to the HTTP header that carries it; the pairs reach the descriptor unchanged
// under extensions "header_options".
constexpr NamedValue kOpenRouterHeaders[] = {{"site_url", "HTTP-Referer"}, {"site_name", "X-Title"}};

constexpr std::string_view kXaiAliases[] = {"grok"};

constexpr std::string_view kZaiAliases[] = {"zhipu", "zhipuai", "zai-coding-plan", "zai-coding",
                                            "glm-coding"};
// Named base URLs a caller can pick from, passed on under extensions "endpoint_options"; base_url
// stays the default.
constexpr NamedValue kZaiEndpoints[] = {
    {"standard", "https://api.z.ai/api/paas/v4"},
    {"coding", "https://api.z.ai/api/coding/paas/v4"},
    {"china", "https://open.bigmodel.cn/api/paas/v4"},
    {"china-coding", "https://open.bigmodel.cn/api/coding/paas/v4"},
};

constexpr std::string_view kQwenAliases[] = {"dashscope", "alibaba"};
constexpr NamedValue kQwenEndpoints[] = {
    {"standard", "https://dashscope.aliyuncs.com/compatible-mode/v1"},
    {"portal", "https://portal.qwen.ai/v1"},
    {"coding", "https://coding.dashscope.aliyuncs.com/v1"},
};

// Order matters: resolve_openai_compat_provider returns the first spec whose slug or alias
// matches.
constexpr OpenAiCompatProviderSpec kProviders[] = {
    {.slug = "openai", .base_url = "https://api.openai.com/v1"},
    {.slug = "moonshot",
     .aliases = kMoonshotAliases,
     .base_url = "https://api.moonshot.cn/v1",
     .model_base_urls = kMoonshotModelUrls,
     .request_id_header = "msh-request-id"},
    {.slug = "together", .base_url = "https://api.together.xyz/v1"},
    {.slug = "groq", .aliases = kGroqAliases, .base_url = "https://api.groq.com/openai/v1"},
    {.slug = "cerebras", .base_url = "https://api.cerebras.ai/v1"},
    {.slug = "fireworks", .base_url = "https://api.fireworks.ai/inference/v1"},
    {.slug = "openrouter", .base_url = "https://openrouter.ai/api/v1", .header_options = kOpenRouterHeaders},
    {.slug = "xai", .aliases = kXaiAliases, .base_url = "https://api.x.ai/v1"},
    {.slug = "mistral", .base_url = "https://api.mistral.ai/v1"},
    {.slug = "deepseek", .base_url = "https://api.deepseek.com/v1"},
    {.slug = "zai",
     .aliases = kZaiAliases,
     .base_url = "https://api.z.ai/api/paas/v4",
     .endpoint_options = kZaiEndpoints},
    {.slug = "qwen",
     .aliases = kQwenAliases,
     .base_url = "https://dashscope.aliyuncs.com/compatible-mode/v1",
     .endpoint_options = kQwenEndpoints},
    // A self-hosted gateway on this machine.
    {.slug = "vantorin",
     .base_url = "http://127.0.0.1:8080/v1",
     .session_affinity_header = "x-vantorin-session-id",
     .client_request_id_header = "x-vantorin-client-request-id"},
};

// ---- Capabilities ----------------------------------------------------------

constexpr ProviderCapabilitiesV1 caps(unsigned flags) {
  // Each bit of flags sets one boolean; flags of zero give a descriptor with every capability
  // false.
  return {
      .streaming = (flags & kStreaming) != 0,
      .tools = (flags & kTools) != 0,
      .parallel_tool_calls = (flags & kParallelToolCalls) != 0,
      .vision = (flags & kVision) != 0,
      .audio_input = (flags & kAudioInput) != 0,
      .file_input = (flags & kFileInput) != 0,
      .structured_output = (flags & kStructuredOutput) != 0,
      .reasoning = (flags & kReasoning) != 0,
      .prompt_cache_usage = (flags & kPromptCacheUsage) != 0,
  };
}

// The same for every OpenAI-compatible provider, whatever its models support.
constexpr unsigned kCompatProviderCaps = kToolUse | kPromptCacheUsage;

// ---- Curated models ----------------------------------------------------------

constexpr unsigned kGpt5 = kToolUse | kVision | kStructuredOutput | kReasoning | kPromptCacheUsage;
constexpr unsigned kGrok = kToolUse | kVision | kReasoning;
constexpr unsigned kGlm = kToolUse | kReasoning;

// OpenAI-compatible rows; moonshot's kimi-k3 is built apart (see kimi_k3).
constexpr ModelRow kCompatModels[] = {
    {"openai", "gpt-5", "GPT-5", 400000, 128000, kGpt5},
    {"openai", "gpt-5-chat-latest", "GPT-5 Chat", 128000, 16384, kGpt5},
    {"groq", "llama-3.3-70b-versatile", "Llama 3.3 70B Versatile", 131072, 32768, kToolUse},
    {"cerebras", "llama-3.3-70b", "Llama 3.3 70B", 131072, std::nullopt, kToolUse},
    {"xai", "grok-4-1-fast", "Grok 4.1 Fast", 2000000, std::nullopt, kGrok},
    {"xai", "grok-4", "Grok 4", 256000, std::nullopt, kGrok},
    {"mistral", "mistral-large-latest", "Mistral Large", 131072, std::nullopt, kToolUse | kStructuredOutput},
    {"mistral", "codestral-latest", "Codestral", 262144, std::nullopt, kToolUse},
    {"deepseek", "deepseek-chat", "DeepSeek Chat", 131072, 8192, kToolUse | kPromptCacheUsage},
    {"deepseek", "deepseek-reasoner", "DeepSeek Reasoner", 131072, 65536,
     kStreaming | kReasoning | kPromptCacheUsage},
    {"zai", "glm-4.6", "GLM-4.6", 204800, 131072, kGlm},
    {"zai", "glm-4.5-air", "GLM-4.5 Air", 131072, std::nullopt, kGlm},
    {"qwen", "qwen3-max", "Qwen3 Max", 262144, 65536, kToolUse},
    {"qwen", "qwen3-coder-plus", "Qwen3 Coder Plus", 1048576, 65536, kToolUse},
};

// The row's alias is added only when non-empty, and caps turns its capability bits into booleans.
ModelDescriptorV1 from_row(const ModelRow& row) {
  ModelDescriptorV1 m = compat_entry(row.id, row.display_name, row.max_input_tokens, row.max_output_tokens,
                                     caps(row.capabilities));
  if (!row.alias.empty()) m.aliases.emplace_back(row.alias);
  return m;
}

// Filters by exact provider slug; a slug with no rows gives an empty vector.
std::vector<ModelDescriptorV1> rows_of(std::span<const ModelRow> rows, std::string_view provider) {
  std::vector<ModelDescriptorV1> out;
  for (const ModelRow& row : rows)
    if (row.provider == provider) out.push_back(from_row(row));
  return out;
}

// Kimi K3 is served only from the international endpoint and takes its own
// reasoning-effort vocabulary, which the Chat Completions adapter enforces.
ModelDescriptorV1 kimi_k3() {
  ModelDescriptorV1 m;
  m.id = "kimi-k3";
  m.max_input_tokens = 1048576;
  m.default_temperature = 1.0;
  m.capabilities = caps(kToolUse | kVision | kReasoning);
  m.endpoint_url = std::string(kMoonshotInternational);
  m.extensions["reasoning_effort_values"] = JsonValue::array({"low", "high", "max"});
  return m;
}

std::vector<ModelDescriptorV1> compat_models(std::string_view slug) {
  // This slug lists only the hand-built descriptor and never reads kCompatModels.
  if (slug == "moonshot") {
    std::vector<ModelDescriptorV1> out;
    out.push_back(kimi_k3());
    return out;
  }
  return rows_of(kCompatModels, slug);
}

// ---- Name normalisation --------------------------------------------------------

// Decodes the UTF-8 sequence starting at s[i]; false when it is malformed.
bool decode_at(std::string_view s, std::size_t i, char32_t& cp, std::size_t& len) {
  // b reads without a bounds check, so callers pass an index inside s; the length check below
  // guards the trailing bytes.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    len = 1;
    return true;
  }
  // The lead byte decides the length; a lone continuation byte (0x80 to 0xBF) gives 0 and fails.
  len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return false;
  // Keeps the payload bits of the lead byte: for U+00E9 (0xC3 0xA9), len 2 masks 0xC3 with 0x1F to
  // 3, and the loop gives (3 << 6) | 0x29 = 0xE9.
  cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return true;
}

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  char32_t cp;
  std::size_t len;
  // A malformed lead byte stops the trimming, and the bytes from it on are kept as they are.
  while (!s.empty() && decode_at(s, 0, cp, len) && is_white_space(cp))
    s.remove_prefix(len);
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = s.size() - 1;
    // At most three continuation bytes are stepped over, which is the tail of a four-byte
    // character.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    // Stops when the last character is malformed, does not end exactly at the end, or is not white
    // space. For "ab" followed by U+00A0 (0xC2 0xA0), start lands on 0xC2 and two bytes are
    // removed.
    if (!decode_at(s, start, cp, len) || start + len != s.size() || !is_white_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

// Only ASCII letters fold: provider names are ASCII, and folding other
// scripts could make a foreign name collide with a known one.
std::string normalize(std::string_view name) {
  // Trimming works on the view, so only the kept bytes are copied.
  std::string out(trim_white_space(name));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The comparison is exact, so the name must already be normalized, as both callers do.
bool answers_to(std::string_view name, std::string_view slug, std::span<const std::string_view> aliases) {
  if (name == slug) return true;
  for (std::string_view a : aliases)
    if (name == a) return true;
  return false;
}

std::vector<std::string> to_strings(std::span<const std::string_view> values) {
  return {values.begin(), values.end()};
}

JsonValue to_object(std::span<const NamedValue> pairs) {
  JsonValue object = JsonValue::object();
  for (const NamedValue& p : pairs)
    object[std::string(p.name)] = std::string(p.value);
  return object;
}

} // namespace

// Returns the static table itself, in its declared order.
std::span<const OpenAiCompatProviderSpec> openai_compat_providers() { return kProviders; }

const OpenAiCompatProviderSpec* resolve_openai_compat_provider(std::string_view name) {
  // The result points into the static table and stays valid for the whole program; it is null when
  // nothing matches.
  std::string normalized = normalize(name);
  for (const OpenAiCompatProviderSpec& spec : kProviders)
    if (answers_to(normalized, spec.slug, spec.aliases)) return &spec;
  return nullptr;
}

std::string_view base_url_for_model(const OpenAiCompatProviderSpec& spec, std::string_view model) {
  for (const NamedValue& m : spec.model_base_urls)
    if (model.starts_with(m.name)) return m.value;
  return spec.base_url;
}

ModelDescriptorV1 compat_entry(std::string_view id, std::string_view display_name,
                               std::uint64_t max_input_tokens, std::optional<std::uint64_t> max_output_tokens,
                               ProviderCapabilitiesV1 capabilities) {
  ModelDescriptorV1 m;
  m.id = std::string(id);
  m.max_input_tokens = max_input_tokens;
  m.max_output_tokens = max_output_tokens;
  // Every entry, curated or not, gets temperature 1.0 and its display name under extensions.
  m.default_temperature = 1.0;
  m.capabilities = capabilities;
  m.extensions["display_name"] = std::string(display_name);
  return m;
}

std::vector<ModelDescriptorV1> openai_models() { return rows_of(kCompatModels, "openai"); }
std::vector<ModelDescriptorV1> anthropic_models() { return native_models("anthropic"); }
std::vector<ModelDescriptorV1> gemini_models() { return native_models("gemini"); }

std::vector<ModelDescriptorV1> native_models(std::string_view slug) {
  const Family* family = family_named(slug);
  // An unknown slug, or a family without a catalog, gives no models rather than an error.
  if (!family || !family->catalog) return {};
  return rows_of(family->catalog->models, slug);
}

std::optional<ProviderDescriptorV1> openai_compat_descriptor(std::string_view name) {
  const OpenAiCompatProviderSpec* spec = resolve_openai_compat_provider(name);
  if (!spec) return std::nullopt;
  ProviderDescriptorV1 d;
  d.slug = std::string(spec->slug);
  d.aliases = to_strings(spec->aliases);
  d.endpoint_family = EndpointFamilyV1::openai_chat_completions;
  d.base_url = std::string(spec->base_url);
  // Provider-level capabilities are one constant for every compatible provider, whatever its model
  // rows say.
  d.capabilities = caps(kCompatProviderCaps);
  d.models = compat_models(spec->slug);
  // to_object gives an empty object for no pairs, so both option keys are always present in a
  // compatible descriptor.
  d.extensions["endpoint_options"] = to_object(spec->endpoint_options);
  d.extensions["header_options"] = to_object(spec->header_options);
  return d;
}

std::optional<ProviderDescriptorV1> provider_descriptor(std::string_view name) {
  // Compatible providers are tried first; families are consulted only when none matches.
  if (auto compat = openai_compat_descriptor(name)) return compat;
  std::string normalized = normalize(name);
  // Families that are providers of their own.
  for (const Family* family : families()) {
    const CatalogEntry* p = family->catalog;
    // Only families with a catalog entry can be found here, matched by the same normalized slug
    // and alias rule.
    if (!p || !answers_to(normalized, family->slug, p->aliases)) continue;
    ProviderDescriptorV1 d;
    d.slug = std::string(family->slug);
    d.aliases = to_strings(p->aliases);
    d.endpoint_family = p->endpoint_family;
    d.base_url = std::string(p->base_url);
    d.capabilities = caps(p->capabilities);
    // Models come from the family's catalog through native_models, looked up again by slug.
    d.models = native_models(family->slug);
    return d;
  }
  return std::nullopt;
}

namespace {

template <class T> Result<std::string> checked_json(const T& value) {
  std::string out;
  // The reservation is only a starting size; append_json grows the string as needed.
  out.reserve(128);
  append_json(out, value);
  // The whole written text is checked after writing, so invalid UTF-8 in any descriptor string
  // fails the call with this message instead of being returned.
  if (!simdjson::validate_utf8(out.data(), out.size()))
    return unexpected(std::string("written text is not valid UTF-8"));
  return out;
}

} // namespace

Result<std::string> descriptor_json(const ProviderDescriptorV1& descriptor) {
  return checked_json(descriptor);
}

Result<std::string> models_json(const std::vector<ModelDescriptorV1>& models) { return checked_json(models); }

} // namespace korvel::catalog
