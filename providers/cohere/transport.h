// transport: Cohere, the transport of Cohere's v2 chat API. It POSTs to
// "{base}/v2/chat" with a bearer credential (always sent, even when the key
// is empty) and writes the stream switch into the body ("stream": false for
// a whole answer, true for a stream).
//
// Thread-safety: a transport holds immutable configuration and a client
// whose pool is internally synchronised; any number of calls may share it.
// Set its headers before sharing it.
#pragma once

#include "providers/http/http_client.h"
#include "providers/transport/provider.h"

#include <string>

namespace korvel {

struct JsonExchange;

class Cohere final : public Provider {
public:
  Cohere(std::string base_url, std::string api_key);

  // Base headers of every call; transport-owned names are dropped.
  void set_headers(HeaderMap headers);
  const HeaderMap& headers() const noexcept { return headers_; }

  std::string slug() const override { return "cohere"; }
  Task<Result<ProviderResponse, ProviderError>> complete(ProviderRequest request) const override;
  Task<Result<ProviderStream, ProviderError>> stream(ProviderRequest request) const override;

private:
  JsonExchange exchange_for(const ProviderRequest& request) const;

  std::string base_url_;
  std::string api_key_;
  HeaderMap headers_;
  HttpClient client_;
};

} // namespace korvel
