/*
 * Turns each named constructor's arguments into one ProviderTransportConfig and passes it to
 * handle(). handle() builds three things from that single configuration: the family transport
 * inside ResilientProvider, the TypedFamily adapter around it, and the raw forwarder. The family
 * record found in the registry decides what the transport receives: whether it gets the key and
 * which catalog header names it learns. It also decides which request-id header the forwarder
 * uses. Every call builds new objects and keeps nothing between calls.
 */
#include "providers/handles/provider_runtime.h"

#include "providers/errors/redaction.h"
#include "providers/families/registry.h"
#include "providers/family/family_adapter.h"
#include "providers/handles/catalog.h"
#include "providers/transport/transport_headers.h"

namespace korvel {

namespace {

// Copies the resilience options unchanged and still optional; decorate_transport and
// build_raw_forwarder apply the defaults later. bearer and chatgpt_profile keep their false
// defaults, and a caller sets them afterwards.
ProviderTransportConfig base_config(TransportFamily family, std::string provider, std::string base_url,
                                    std::string api_key, HeaderMap headers,
                                    const ResilienceOptions& options) {
  ProviderTransportConfig config;
  config.timeout_secs = options.timeout_secs;
  config.stream_idle_timeout_secs = options.stream_idle_timeout_secs;
  config.headers = std::move(headers);
  config.provider = std::move(provider);
  config.base_url = std::move(base_url);
  config.api_key = std::move(api_key);
  config.max_retries = options.max_retries;
  config.family = family;
  return config;
}

// Turns a catalog header name, a view into compiled-in data, into an owned string; an absent name
// stays absent.
std::optional<std::string> copy(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

} // namespace

ProviderHandle ProviderRuntime::handle(const ProviderTransportConfig& config) {
  // Secrets come from the configured key and headers only; each call adds its own wire-header
  // secrets in the handle.
  return ProviderHandle(build_raw_forwarder(config), adapter(config, transport(config)), config.family,
                        handle_secrets(config.api_key, config.headers));
}

ProviderHandle ProviderRuntime::openai_compat(std::string provider, std::string base_url, std::string api_key,
                                              HeaderMap headers, ResilienceOptions options) {
  return handle(base_config(TransportFamily::OpenAiCompat, std::move(provider), std::move(base_url),
                            std::move(api_key), std::move(headers), options));
}

Result<ProviderHandle, ProviderError>
ProviderRuntime::known_openai_compat(std::string provider, std::string model, std::string api_key,
                                     HeaderMap headers, ResilienceOptions options) {
  const catalog::OpenAiCompatProviderSpec* spec = catalog::resolve_openai_compat_provider(provider);
  // The error quotes the name exactly as passed, before trimming or lower-casing.
  if (!spec) return unexpected(ProviderError::invalid_request("unknown catalog provider: " + provider));
  // The handle is named by the catalog's canonical slug, not by `provider`, so a name passed with
  // spaces or in upper case still gets the entry's lower-case slug. The base URL is picked by the
  // model id's prefix.
  return handle(base_config(TransportFamily::OpenAiCompat, std::string(spec->slug),
                            std::string(catalog::base_url_for_model(*spec, model)), std::move(api_key),
                            std::move(headers), options));
}

ProviderHandle ProviderRuntime::openai_responses(std::string provider, std::string base_url,
                                                 std::string bearer_token, HeaderMap headers,
                                                 ResilienceOptions options) {
  return handle(base_config(TransportFamily::OpenAiResponses, std::move(provider), std::move(base_url),
                            std::move(bearer_token), std::move(headers), options));
}

ProviderHandle ProviderRuntime::chatgpt_responses(std::string provider, std::string base_url,
                                                  std::string bearer_token, HeaderMap headers,
                                                  ResilienceOptions options) {
  ProviderTransportConfig config =
      base_config(TransportFamily::OpenAiResponses, std::move(provider), std::move(base_url),
                  std::move(bearer_token), std::move(headers), options);
  // Same family as openai_responses; this flag alone tells the transport settings and the adapter
  // to use the ChatGPT profile.
  config.chatgpt_profile = true;
  return handle(config);
}

ProviderHandle ProviderRuntime::anthropic(std::string base_url, std::string api_key, bool bearer,
                                          HeaderMap headers, ResilienceOptions options) {
  ProviderTransportConfig config = base_config(TransportFamily::Anthropic, "anthropic", std::move(base_url),
                                               std::move(api_key), std::move(headers), options);
  // Only the key-header constructors and native() set bearer; cohere() and ollama() leave it
  // false.
  config.bearer = bearer;
  return handle(config);
}

ProviderHandle ProviderRuntime::gemini(std::string base_url, std::string api_key, bool bearer,
                                       HeaderMap headers, ResilienceOptions options) {
  ProviderTransportConfig config = base_config(TransportFamily::Gemini, "gemini", std::move(base_url),
                                               std::move(api_key), std::move(headers), options);
  config.bearer = bearer;
  return handle(config);
}

ProviderHandle ProviderRuntime::cohere(std::string base_url, std::string api_key, HeaderMap headers,
                                       ResilienceOptions options) {
  return handle(base_config(TransportFamily::Cohere, "cohere", std::move(base_url), std::move(api_key),
                            std::move(headers), options));
}

ProviderHandle ProviderRuntime::ollama(std::string base_url, std::string api_key, HeaderMap headers,
                                       ResilienceOptions options) {
  return handle(base_config(TransportFamily::Ollama, "ollama", std::move(base_url), std::move(api_key),
                            std::move(headers), options));
}

ProviderHandle ProviderRuntime::native(const Family& family, std::string base_url, std::string api_key,
                                       bool bearer, HeaderMap headers, ResilienceOptions options) {
  // The family's kind and slug take the place of the fixed family and slug the named constructors
  // pass.
  ProviderTransportConfig config = base_config(family.kind, std::string(family.slug), std::move(base_url),
                                               std::move(api_key), std::move(headers), options);
  config.bearer = bearer;
  return handle(config);
}

const Family& ProviderRuntime::family(const ProviderTransportConfig& config) {
  // A kind missing from the registry falls back to the first registered family instead of failing,
  // so families() must not be empty.
  const Family* found = family_of(config.family);
  return found ? *found : *families().front();
}

TransportSettings ProviderRuntime::transport_settings(const ProviderTransportConfig& config) {
  const Family& f = family(config);
  TransportSettings settings;
  settings.provider = config.provider;
  settings.base_url = config.base_url;
  // A family without a credential (a local server) is not handed the key.
  if (f.credential != CredentialRule::none) settings.api_key = config.api_key;
  settings.bearer = config.bearer;
  settings.chatgpt_profile = config.chatgpt_profile;
  // Only headers whose names the transport does not own pass through to it.
  settings.headers = strip_transport_owned(config.headers);
  // The catalog lookup goes by the provider string, so a custom openai_compat slug that equals a
  // catalog slug or alias also gets that entry's header names. An unknown name leaves both unset.
  if (f.catalog_headers)
    if (const catalog::OpenAiCompatProviderSpec* spec =
            catalog::resolve_openai_compat_provider(config.provider)) {
      settings.request_id_header = copy(spec->request_id_header);
      settings.session_header = copy(spec->session_affinity_header);
    }
  return settings;
}

std::shared_ptr<const Provider> ProviderRuntime::transport(const ProviderTransportConfig& config) {
  // The adapter sees only the decorated transport, so retries and timeouts apply to every request
  // it makes.
  return decorate_transport(std::make_shared<FamilyTransport>(family(config), transport_settings(config)),
                            config);
}

std::shared_ptr<const ChatProvider> ProviderRuntime::adapter(const ProviderTransportConfig& config,
                                                             std::shared_ptr<const Provider> transport) {
  return std::make_shared<TypedFamily>(family(config), config.provider, std::move(transport),
                                       config.chatgpt_profile);
}

std::shared_ptr<const ResilientProvider>
ProviderRuntime::decorate_transport(std::shared_ptr<const Provider> transport,
                                    const ProviderTransportConfig& config) {
  auto decorated = std::make_shared<ResilientProvider>(std::move(transport));
  // An absent max_retries means a single attempt with no retry.
  decorated->set_max_retries(config.max_retries.value_or(0));
  decorated->set_request_timeout(duration_from_secs(config.timeout_secs, kDefaultRequestTimeout));
  decorated->set_idle_timeout(duration_from_secs(config.stream_idle_timeout_secs, kDefaultStreamIdleTimeout));
  return decorated;
}

RawForwarder ProviderRuntime::build_raw_forwarder(const ProviderTransportConfig& config) {
  // The forwarder gets the key for every family, including one whose transport is denied the key
  // in transport_settings.
  RawForwarder raw(config.family, config.base_url, config.api_key);
  raw.headers = strip_transport_owned(config.headers);
  raw.request_timeout = duration_from_secs(config.timeout_secs, kDefaultRequestTimeout);
  raw.stream_idle_timeout = duration_from_secs(config.stream_idle_timeout_secs, kDefaultStreamIdleTimeout);
  // Looked up once here, it serves both the request-id fallback and the session and client
  // request-id headers below.
  const catalog::OpenAiCompatProviderSpec* spec = catalog::resolve_openai_compat_provider(config.provider);
  const Family& f = family(config);
  // The family's own request-id header wins. The catalog's is used only when the family has none
  // and takes catalog headers, so a family with its own header keeps it even if its catalog entry
  // names another.
  if (f.request_id_header)
    raw.request_id_header = copy(f.request_id_header);
  else if (f.catalog_headers && spec)
    raw.request_id_header = copy(spec->request_id_header);
  // Unlike the request-id header, these two come from any resolved catalog entry, whether or not
  // the family takes catalog headers.
  if (spec) {
    raw.session_affinity_header = copy(spec->session_affinity_header);
    raw.client_request_id_header = copy(spec->client_request_id_header);
  }
  return raw;
}

} // namespace korvel
