#include "providers/handles/provider_runtime.h"

#include "providers/handles/catalog.h"
#include "providers/openai_compat/transport.h"
#include "providers/openai_compat/adapter.h"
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

// The handle of a family this build has, which a named constructor builds.
ProviderHandle built_handle(const ProviderTransportConfig& config) {
  return std::move(ProviderRuntime::handle(config)).value();
}

} // namespace

Result<ProviderHandle, ProviderError> ProviderRuntime::handle(const ProviderTransportConfig& config) {
  std::shared_ptr<const ChatProvider> typed = adapter(config, transport(config));
  if (!typed) return unexpected(ProviderError::invalid_request("this build has no adapter for the family"));
  return ProviderHandle(build_raw_forwarder(config), std::move(typed), config.family);
}

ProviderHandle ProviderRuntime::openai_compat(std::string provider, std::string base_url, std::string api_key,
                                              HeaderMap headers, ResilienceOptions options) {
  return built_handle(base_config(TransportFamily::OpenAiCompat, std::move(provider), std::move(base_url),
                                  std::move(api_key), std::move(headers), options));
}

ProviderHandle ProviderRuntime::openai_responses(std::string provider, std::string base_url,
                                                 std::string bearer_token, HeaderMap headers,
                                                 ResilienceOptions options) {
  return built_handle(base_config(TransportFamily::OpenAiResponses, std::move(provider), std::move(base_url),
                                  std::move(bearer_token), std::move(headers), options));
}

ProviderHandle ProviderRuntime::chatgpt_responses(std::string provider, std::string base_url,
                                                  std::string bearer_token, HeaderMap headers,
                                                  ResilienceOptions options) {
  ProviderTransportConfig config = base_config(TransportFamily::OpenAiResponses, std::move(provider),
                                               std::move(base_url), std::move(bearer_token), std::move(headers),
                                               options);
  config.chatgpt_profile = true;
  return built_handle(config);
}

Result<ProviderHandle, ProviderError>
ProviderRuntime::known_openai_compat(std::string provider, std::string model, std::string api_key,
                                     HeaderMap headers, ResilienceOptions options) {
  const catalog::OpenAiCompatProviderSpec* spec = catalog::resolve_openai_compat_provider(provider);
  if (!spec) return unexpected(ProviderError::invalid_request("unknown catalog provider: " + provider));
  return built_handle(base_config(TransportFamily::OpenAiCompat, std::string(spec->slug),
                                  std::string(catalog::base_url_for_model(*spec, model)), std::move(api_key),
                                  std::move(headers), options));
}

std::shared_ptr<const Provider> ProviderRuntime::transport(const ProviderTransportConfig& config) {
  switch (config.family) {
  case TransportFamily::OpenAiCompat: {
    auto inner = std::make_shared<OpenAiCompat>(config.provider, config.base_url, config.api_key);
    inner->set_headers(strip_transport_owned(config.headers));
    return decorate_transport(std::move(inner), config);
  }
  case TransportFamily::OpenAiResponses: {
    auto inner = std::make_shared<OpenAiResponses>(config.provider, config.base_url, config.api_key);
    inner->set_chatgpt_profile(config.chatgpt_profile);
    inner->set_headers(strip_transport_owned(config.headers));
    return decorate_transport(std::move(inner), config);
  }
  // Their transports come with their adapters.
  case TransportFamily::Anthropic:
  case TransportFamily::Cohere:
  case TransportFamily::Gemini:
  case TransportFamily::Ollama:
    break;
  }
  return nullptr;
}

std::shared_ptr<const ChatProvider> ProviderRuntime::adapter(const ProviderTransportConfig& config,
                                                             std::shared_ptr<const Provider> transport) {
  if (!transport) return nullptr;
  switch (config.family) {
  case TransportFamily::OpenAiCompat:
    return std::make_shared<TypedOpenAiCompat>(config.provider, std::move(transport));
  case TransportFamily::OpenAiResponses:
    return std::make_shared<TypedOpenAiResponses>(config.provider, std::move(transport), config.chatgpt_profile);
  case TransportFamily::Anthropic:
  case TransportFamily::Cohere:
  case TransportFamily::Gemini:
  case TransportFamily::Ollama:
    break;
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
