// transport: Anthropic, the transport of Anthropic's Messages API. It sends
// the body the adapter built to "{base}/v1/messages" with the API version
// header and the credential (x-api-key, or a bearer token when so set), and
// sniffs the stream's usage, which Messages reports in two events.
//
// Thread-safety: a transport holds immutable configuration and a client
// whose pool is internally synchronised; any number of calls may share it.
// Set its headers and credential scheme before sharing it.
#pragma once

#include "providers/http/http_client.h"
#include "providers/transport/provider.h"

#include <string>
#include <string_view>

namespace korvel {

struct JsonExchange;

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::string_view kAnthropicRequestIdHeader = "anthropic-request-id";

class Anthropic final : public Provider {
public:
  Anthropic(std::string base_url, std::string api_key);

  // Base headers of every call; transport-owned names are dropped.
  void set_headers(HeaderMap headers);
  const HeaderMap& headers() const noexcept { return headers_; }
  // Send the key as "authorization: Bearer {key}" instead of "x-api-key".
  void set_bearer(bool bearer) noexcept { bearer_ = bearer; }
  bool bearer() const noexcept { return bearer_; }

  std::string slug() const override { return "anthropic"; }
  // "stream": false is written into an object body.
  Task<Result<ProviderResponse, ProviderError>> complete(ProviderRequest request) const override;
  // "stream": true is written into an object body.
  Task<Result<ProviderStream, ProviderError>> stream(ProviderRequest request) const override;

private:
  JsonExchange exchange_for(const ProviderRequest& request) const;

  std::string base_url_;
  std::string api_key_;
  bool bearer_ = false;
  HeaderMap headers_;
  HttpClient client_;
};

} // namespace korvel
