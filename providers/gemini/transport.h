// transport: Gemini, the transport of the Gemini generateContent API. The
// model travels in the URL path ("{base}/models/{model}:generateContent",
// or ":streamGenerateContent?alt=sse" for a stream), not in the body; the
// key goes in "x-goog-api-key", or as a bearer token when so configured.
//
// Thread-safety: a transport holds immutable configuration and a client
// whose pool is internally synchronised; any number of calls may share it.
// Set its headers and bearer flag before sharing it.
#pragma once

#include "core/result.h"
#include "providers/http/http_client.h"
#include "providers/transport/provider.h"

#include <string>
#include <string_view>

namespace korvel {

struct JsonExchange;

// The model goes into the URL as it is, so a name that would end the path
// (a '?' or '#'), hold white space or control characters, or be empty is
// refused (InvalidRequest) before anything is sent.
Result<Ok, ProviderError> check_gemini_model(std::string_view model);

class Gemini final : public Provider {
public:
  Gemini(std::string base_url, std::string api_key);

  // Base headers of every call; transport-owned names are dropped.
  void set_headers(HeaderMap headers);
  const HeaderMap& headers() const noexcept { return headers_; }
  // Send the key as "authorization: Bearer {key}" instead of "x-goog-api-key".
  void set_bearer(bool bearer) noexcept { bearer_ = bearer; }
  bool bearer() const noexcept { return bearer_; }

  // The URL of a call for `model`.
  std::string url(std::string_view model, bool stream) const;

  std::string slug() const override { return "gemini"; }
  Task<Result<ProviderResponse, ProviderError>> complete(ProviderRequest request) const override;
  Task<Result<ProviderStream, ProviderError>> stream(ProviderRequest request) const override;

private:
  JsonExchange exchange_for(const ProviderRequest& request, bool stream) const;

  std::string base_url_;
  std::string api_key_;
  bool bearer_ = false;
  HeaderMap headers_;
  HttpClient client_;
};

} // namespace korvel
