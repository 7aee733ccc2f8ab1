#include "providers/handles/provider_runtime.h"

#include "providers/anthropic/adapter.h"
#include "providers/anthropic/transport.h"
#include "providers/cohere/adapter.h"
#include "providers/cohere/transport.h"
#include "providers/gemini/adapter.h"
#include "providers/gemini/transport.h"
#include "providers/handles/catalog.h"
#include "providers/ollama/adapter.h"
#include "providers/ollama/transport.h"
#include "providers/openai_compat/adapter.h"
#include "providers/openai_compat/transport.h"
#include "providers/responses/adapter.h"
#include "providers/responses/transport.h"
#include "providers/transport/transport_headers.h"

namespace korvel {

namespace {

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

std::optional<std::string> copy(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// A family transport with its base headers: the configured ones, without
// the names the transport owns.
template <class T> std::shared_ptr<T> with_headers(std::shared_ptr<T> transport, const HeaderMap& headers) {
  transport->set_headers(strip_transport_owned(headers));
  return transport;
}

} // namespace

ProviderHandle ProviderRuntime::handle(const ProviderTransportConfig& config) {
  return ProviderHandle(build_raw_forwarder(config), adapter(config, transport(config)), config.family,
                        config.api_key);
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
  if (!spec) return unexpected(ProviderError::invalid_request("unknown catalog provider: " + provider));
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
  ProviderTransportConfig config = base_config(TransportFamily::OpenAiResponses, std::move(provider),
                                               std::move(base_url), std::move(bearer_token), std::move(headers),
                                               options);
  config.chatgpt_profile = true;
  return handle(config);
}

ProviderHandle ProviderRuntime::anthropic(std::string base_url, std::string api_key, bool bearer,
                                          HeaderMap headers, ResilienceOptions options) {
  ProviderTransportConfig config = base_config(TransportFamily::Anthropic, "anthropic", std::move(base_url),
                                               std::move(api_key), std::move(headers), options);
  config.anthropic_bearer = bearer;
  return handle(config);
}

ProviderHandle ProviderRuntime::gemini(std::string base_url, std::string api_key, bool bearer,
                                       HeaderMap headers, ResilienceOptions options) {
  ProviderTransportConfig config = base_config(TransportFamily::Gemini, "gemini", std::move(base_url),
                                               std::move(api_key), std::move(headers), options);
  config.gemini_bearer = bearer;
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

std::shared_ptr<const Provider> ProviderRuntime::transport(const ProviderTransportConfig& config) {
  const HeaderMap& headers = config.headers;
  std::shared_ptr<const Provider> inner;
  switch (config.family) {
  case TransportFamily::OpenAiCompat:
    inner = with_headers(std::make_shared<OpenAiCompat>(config.provider, config.base_url, config.api_key), headers);
    break;
  case TransportFamily::OpenAiResponses: {
    auto t = std::make_shared<OpenAiResponses>(config.provider, config.base_url, config.api_key);
    t->set_chatgpt_profile(config.chatgpt_profile);
    inner = with_headers(std::move(t), headers);
    break;
  }
  case TransportFamily::Anthropic: {
    auto t = std::make_shared<Anthropic>(config.base_url, config.api_key);
    t->set_bearer(config.anthropic_bearer);
    inner = with_headers(std::move(t), headers);
    break;
  }
  case TransportFamily::Gemini: {
    auto t = std::make_shared<Gemini>(config.base_url, config.api_key);
    t->set_bearer(config.gemini_bearer);
    inner = with_headers(std::move(t), headers);
    break;
  }
  case TransportFamily::Cohere:
    inner = with_headers(std::make_shared<Cohere>(config.base_url, config.api_key), headers);
    break;
  case TransportFamily::Ollama:
    // A local server needs no credential: the key is not handed on.
    inner = with_headers(std::make_shared<Ollama>(config.base_url), headers);
    break;
  }
  return decorate_transport(std::move(inner), config);
}

std::shared_ptr<const ChatProvider> ProviderRuntime::adapter(const ProviderTransportConfig& config,
                                                             std::shared_ptr<const Provider> transport) {
  switch (config.family) {
  case TransportFamily::OpenAiCompat:
    return std::make_shared<TypedOpenAiCompat>(config.provider, std::move(transport));
  case TransportFamily::OpenAiResponses:
    return std::make_shared<TypedOpenAiResponses>(config.provider, std::move(transport), config.chatgpt_profile);
  case TransportFamily::Anthropic:
    return std::make_shared<TypedAnthropic>(std::move(transport));
  case TransportFamily::Gemini:
    return std::make_shared<TypedGemini>(std::move(transport));
  case TransportFamily::Cohere:
    return std::make_shared<TypedCohere>(std::move(transport));
  case TransportFamily::Ollama:
    return std::make_shared<TypedOllama>(std::move(transport));
  }
  return nullptr;
}

std::shared_ptr<const ResilientProvider>
ProviderRuntime::decorate_transport(std::shared_ptr<const Provider> transport,
                                    const ProviderTransportConfig& config) {
  auto decorated = std::make_shared<ResilientProvider>(std::move(transport));
  decorated->set_max_retries(config.max_retries.value_or(0));
  decorated->set_request_timeout(duration_from_secs(config.timeout_secs, kDefaultRequestTimeout));
  decorated->set_idle_timeout(duration_from_secs(config.stream_idle_timeout_secs, kDefaultStreamIdleTimeout));
  return decorated;
}

RawForwarder ProviderRuntime::build_raw_forwarder(const ProviderTransportConfig& config) {
  RawForwarder raw(config.family, config.base_url, config.api_key);
  raw.headers = strip_transport_owned(config.headers);
  raw.request_timeout = duration_from_secs(config.timeout_secs, kDefaultRequestTimeout);
  raw.stream_idle_timeout = duration_from_secs(config.stream_idle_timeout_secs, kDefaultStreamIdleTimeout);
  const catalog::OpenAiCompatProviderSpec* spec = catalog::resolve_openai_compat_provider(config.provider);
  if (config.family == TransportFamily::Anthropic)
    raw.request_id_header = "anthropic-request-id";
  else if (config.family == TransportFamily::OpenAiCompat && spec)
    raw.request_id_header = copy(spec->request_id_header);
  if (spec) {
    raw.session_affinity_header = copy(spec->session_affinity_header);
    raw.client_request_id_header = copy(spec->client_request_id_header);
  }
  return raw;
}

} // namespace korvel
