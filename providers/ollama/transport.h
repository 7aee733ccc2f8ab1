// transport: Ollama, the transport of a local Ollama server's chat API
// ("/api/chat"). Its streams are newline-delimited JSON, one document a
// line, whose usage the Ollama sniffer reads from the final line's counts.
//
// A local server needs no credential: none is sent unless one was set
// (then as a bearer token, even an empty one), for an Ollama behind an
// authenticating proxy.
//
// Thread-safety: a transport holds immutable configuration and a client
// whose pool is internally synchronised; any number of calls may share it.
// Set its headers (and key) before sharing it.
#pragma once

#include "providers/http/http_client.h"
#include "providers/transport/provider.h"

#include <optional>
#include <string>

namespace korvel {

struct JsonExchange;

class Ollama final : public Provider {
public:
  explicit Ollama(std::string base_url) : base_url_(std::move(base_url)) {}

  // Base headers of every call; transport-owned names are dropped.
  void set_headers(HeaderMap headers);
  const HeaderMap& headers() const noexcept { return headers_; }
  // Sends "Authorization: Bearer {key}" with every call from now on.
  void set_api_key(std::string key) { api_key_ = std::move(key); }

  std::string slug() const override { return "ollama"; }
  // Sets "stream" false in an object body.
  Task<Result<ProviderResponse, ProviderError>> complete(ProviderRequest request) const override;
  // Sets "stream" true in an object body.
  Task<Result<ProviderStream, ProviderError>> stream(ProviderRequest request) const override;

private:
  JsonExchange exchange_for(const ProviderRequest& request) const;

  std::string base_url_;
  std::optional<std::string> api_key_; // absent: no credential at all
  HeaderMap headers_;
  HttpClient client_;
};

} // namespace korvel
