// provider_runtime: the factory of persistent provider handles. Each
// constructor turns one provider's connection settings into a
// ProviderTransportConfig, builds the family transport behind the
// resilience decorator, the family adapter around it, and the raw forwarder
// from the same configuration.
//
// Stateless: every constructor builds a new transport, so two handles never
// share a pool or a breaker unless one is a clone of the other. Safe from
// any thread.
#pragma once

#include "providers/family/family.h"
#include "providers/family/family_transport.h"
#include "providers/family/transport_family.h"
#include "providers/handles/provider_handle.h"
#include "providers/handles/raw_forwarder.h"
#include "providers/resilience/resilience.h"
#include "providers/transport/provider.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvel {

// Everything a constructor knows about the transport to build.
struct ProviderTransportConfig {
  std::optional<double> timeout_secs;             // per attempt
  std::optional<double> stream_idle_timeout_secs; // longest silence inside a stream
  HeaderMap headers;                              // sent with every call of the handle
  std::string provider;                           // slug
  std::string base_url;
  std::string api_key; // API key or bearer token
  std::optional<std::uint32_t> max_retries;
  bool bearer = false;          // a key-header family (Anthropic, Gemini) sends a bearer token instead
  bool chatgpt_profile = false; // Responses' ChatGPT profile
  TransportFamily family = TransportFamily::OpenAiCompat;
};

inline constexpr std::chrono::nanoseconds kDefaultRequestTimeout = std::chrono::seconds(120);
inline constexpr std::chrono::nanoseconds kDefaultStreamIdleTimeout = std::chrono::seconds(90);

class ProviderRuntime {
public:
  // A Chat Completions provider at any base URL; the handle's slug is `provider`.
  static ProviderHandle openai_compat(std::string provider, std::string base_url, std::string api_key,
                                      HeaderMap headers, ResilienceOptions options);
  // A catalog provider by slug or alias: the canonical slug, and the base URL
  // the catalog gives for `model`. An unknown name is InvalidRequest
  // "unknown catalog provider: {name as passed}".
  static Result<ProviderHandle, ProviderError> known_openai_compat(std::string provider, std::string model,
                                                                   std::string api_key, HeaderMap headers,
                                                                   ResilienceOptions options);
  // The OpenAI Responses API at any base URL; the handle's slug is
  // `provider`, the bearer token is sent only when not empty.
  static ProviderHandle openai_responses(std::string provider, std::string base_url, std::string bearer_token,
                                         HeaderMap headers, ResilienceOptions options);
  // The same for a ChatGPT/Codex Responses backend: system text goes to
  // "instructions", and non-streaming calls are served from a stream.
  static ProviderHandle chatgpt_responses(std::string provider, std::string base_url,
                                          std::string bearer_token, HeaderMap headers,
                                          ResilienceOptions options);
  // Anthropic Messages at `base_url`; the handle's slug is "anthropic". With
  // `bearer` the key goes out as a bearer token instead of x-api-key.
  static ProviderHandle anthropic(std::string base_url, std::string api_key, bool bearer, HeaderMap headers,
                                  ResilienceOptions options);
  // The Gemini generateContent API; slug "gemini". With `bearer` the key
  // goes out as a bearer token instead of "x-goog-api-key".
  static ProviderHandle gemini(std::string base_url, std::string api_key, bool bearer, HeaderMap headers,
                               ResilienceOptions options);
  // Cohere's v2 chat API; the handle's slug is "cohere".
  static ProviderHandle cohere(std::string base_url, std::string api_key, HeaderMap headers,
                               ResilienceOptions options);
  // A local Ollama server; slug "ollama". The key stays in the configuration
  // (the raw forwarder has it); the transport sends no credential.
  static ProviderHandle ollama(std::string base_url, std::string api_key, HeaderMap headers,
                               ResilienceOptions options);

  // A family that is not named by its handle, from its description: the
  // handle's slug is the family's; `bearer` matters only to a key-header
  // family. anthropic(), gemini(), cohere() and ollama() build the same
  // handle for theirs.
  static ProviderHandle native(const Family& family, std::string base_url, std::string api_key, bool bearer,
                               HeaderMap headers, ResilienceOptions options);

  // The handle of `config`'s family: the family transport behind the
  // decorator, the family adapter around it, and the raw forwarder. Every
  // named constructor ends here.
  static ProviderHandle handle(const ProviderTransportConfig& config);

  // The family of `config` in the registry.
  static const Family& family(const ProviderTransportConfig& config);
  // What the family transport of `config` is told: its base headers the
  // configured ones without transport-owned names, no key for a family that
  // takes none from its handle, and for a family that takes them from the
  // catalog, the session and request-id header names of the catalog entry
  // its provider names.
  static TransportSettings transport_settings(const ProviderTransportConfig& config);
  // The family transport of `config` behind the resilience decorator.
  static std::shared_ptr<const Provider> transport(const ProviderTransportConfig& config);
  // The family adapter around `transport`.
  static std::shared_ptr<const ChatProvider> adapter(const ProviderTransportConfig& config,
                                                     std::shared_ptr<const Provider> transport);
  // `transport` behind ResilientProvider: retries `max_retries` (default 0),
  // per-attempt timeout `timeout_secs` (default 120 s), stream idle timeout
  // `stream_idle_timeout_secs` (default 90 s); a given number of seconds
  // counts as at least one millisecond.
  static std::shared_ptr<const ResilientProvider>
  decorate_transport(std::shared_ptr<const Provider> transport, const ProviderTransportConfig& config);
  static RawForwarder build_raw_forwarder(const ProviderTransportConfig& config);
};

} // namespace korvel
