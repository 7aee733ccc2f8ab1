// family: what makes a provider family, as data. Each family folder exports
// one description; the shared transport (transport/family_transport.h), the
// shared adapter (typed/family_adapter.h), the runtime factory, the catalog,
// the binding and the fuzz targets all read it through the registry
// (families/registry.h). What differs between families is said here as
// values and plain function pointers; what they share is written once.
//
// Descriptions are immutable and live for the whole program.
#pragma once

#include "core/chat/descriptors.h"
#include "core/chat/request.h"
#include "core/metering/usage.h"
#include "providers/family/transport_family.h"
#include "providers/stream/usage_sniffer.h"
#include "providers/transport/provider.h"
#include "providers/typed/chat_provider.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>

namespace korvel {

struct NamedText {
  std::string_view name;
  std::string_view value;
};

// How a handle's key reaches the wire.
enum class CredentialRule : std::uint8_t {
  bearer,              // "authorization: Bearer {key}", always, even an empty key
  bearer_unless_empty, // the same, left out when the key is empty
  key_header,          // the family's key header, or a bearer token when the handle chose it; always sent
  none, // a local server: nothing from the handle, a key set on the transport as a bearer token
};

// How a call says it wants a stream.
enum class StreamSwitch : std::uint8_t {
  body_flag,       // "stream": false or true written into an object body
  body_with_usage, // streams only: "stream": true and "stream_options"."include_usage": true
  url,             // the URL says it (the family's url hook); the body is left alone
};

// A word the binding's `_family_provider` accepts, with the handle options it implies.
struct ConfigWord {
  std::string_view word;
  bool bearer = false;
  bool chatgpt_profile = false;
};

// The model's URL when it depends on the call (Gemini puts the model in the path).
using UrlBuilder = std::string (*)(std::string_view base_url, std::string_view model, bool stream);
// A refusal before anything is sent, on the transport's request.
using SendCheck = Result<Ok, ProviderError> (*)(const ProviderRequest& request, bool stream,
                                                bool chatgpt_profile);
// Model constraints the adapter applies before encoding (it may adjust the request).
using RequestConstraint = Result<Ok, ProviderError> (*)(std::string_view slug, ChatRequestV1& request);
// A check of the request once its body is encoded.
using RequestCheck = Result<Ok, ProviderError> (*)(const ChatRequestV1& request);
using RequestEncoder = Result<nlohmann::json, ProviderError> (*)(const ChatRequestV1& request);
// A whole answer built from a stream, for a profile whose backend serves only streams.
using CompleteFromStream = Task<Result<ChatResponseV1, ProviderError>> (*)(
    std::shared_ptr<const Provider> transport, Result<ProviderRequest, ProviderError> prepared);

// Capability bits of a catalog entry and its curated models.
enum CapabilityFlag : unsigned {
  kStreaming = 1u << 0,
  kTools = 1u << 1,
  kParallelToolCalls = 1u << 2,
  kVision = 1u << 3,
  kAudioInput = 1u << 4,
  kFileInput = 1u << 5,
  kStructuredOutput = 1u << 6,
  kReasoning = 1u << 7,
  kPromptCacheUsage = 1u << 8,
  kAllCapabilities = (1u << 9) - 1,
};
inline constexpr unsigned kToolUse = kStreaming | kTools | kParallelToolCalls;

struct ModelRow {
  std::string_view provider;
  std::string_view id;
  std::string_view display_name;
  std::uint64_t max_input_tokens;
  std::optional<std::uint64_t> max_output_tokens;
  unsigned capabilities;
  std::string_view alias = {};
};

// A family that is a provider of its own in the catalog.
struct CatalogEntry {
  std::span<const std::string_view> aliases; // other names it answers to, here and in selection by name
  EndpointFamilyV1 endpoint_family;
  std::string_view base_url;
  unsigned capabilities;
  std::span<const ModelRow> models = {};
};

struct Family {
  std::string_view slug;         // the family's name, and its handles' slug unless named_by_handle
  std::string_view display_name; // in messages ("Anthropic")
  TransportFamily kind;
  // The handle's provider names its transport and adapter (OpenAI-compatible, Responses).
  // A family that is not is selected by name (provider_selection.h): its slug or an alias
  // of its catalog entry.
  bool named_by_handle = false;
  std::span<const ConfigWord> config_words = {};

  // ---- The exchange
  std::string_view path = {}; // after the base URL
  UrlBuilder url = nullptr;   // instead of path
  CredentialRule credential = CredentialRule::bearer;
  std::string_view key_header = {}; // CredentialRule::key_header
  std::span<const NamedText> extra_headers = {};
  std::optional<std::string_view> request_id_header = {}; // looked up after "x-request-id", "request-id"
  // The session and request-id header names come from the catalog entry of the handle's slug.
  bool catalog_headers = false;
  StreamSwitch stream_switch = StreamSwitch::body_flag;
  UsageParser parse_usage = nullptr;
  UsageSniffer sniff_usage = nullptr;
  SendCheck check_send = nullptr;

  // ---- Typed calls
  std::string_view native_key = {}; // extensions key of native options and the native answer
  RequestConstraint constrain = nullptr;
  RequestEncoder encode = nullptr;
  RequestEncoder encode_chatgpt = nullptr; // the ChatGPT profile's
  RequestCheck check_request = nullptr;
  ResponseDecoder decode_response = nullptr;
  bool success_outcome = true; // see ResponseSteps
  StreamDecoder decode_stream = nullptr;
  CompleteFromStream complete_chatgpt = nullptr; // the ChatGPT profile's complete

  const CatalogEntry* catalog = nullptr; // a provider of its own in the catalog
};

} // namespace korvel
