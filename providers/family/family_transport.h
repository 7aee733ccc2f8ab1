// family_transport: FamilyTransport, the one transport of every provider
// family. A family's description says where a call goes and how (URL,
// credential rule, extra headers, request-id header, stream switch, usage
// parser and sniffer, pre-send check); the handle's settings say to whom
// (base URL, key, bearer choice, base headers, and for an OpenAI-compatible
// catalog provider its session and request-id header names, which the
// runtime factory looks up).
//
// Thread-safety: a transport holds immutable configuration and a client
// whose pool is internally synchronised; any number of calls may share it.
// Change its settings only before sharing it.
#pragma once

#include "providers/family/family.h"
#include "providers/http/http_client.h"
#include "providers/transport/provider.h"

#include <optional>
#include <string>

namespace korvel {

struct JsonExchange;

// What a handle tells its transport.
struct TransportSettings {
  std::string provider; // the handle's slug; used when the family is named by its handle
  std::string base_url;
  std::optional<std::string> api_key; // absent: no key at all
  bool bearer = false;                // a key-header family sends a bearer token instead
  bool chatgpt_profile = false;
  HeaderMap headers; // base headers of every call; transport-owned names are dropped
  std::optional<std::string> session_header;
  std::optional<std::string> request_id_header; // else the family's
};

class FamilyTransport final : public Provider {
public:
  FamilyTransport(const Family& family, TransportSettings settings);
  // A transport named by the family alone.
  FamilyTransport(const Family& family, std::string base_url, std::optional<std::string> api_key = {});
  // A transport named by its handle's `provider` (when the family is named by its handle).
  FamilyTransport(const Family& family, std::string provider, std::string base_url, std::string api_key);

  const Family& family() const noexcept { return family_; }

  // Base headers of every call; transport-owned names are dropped.
  void set_headers(HeaderMap headers);
  const HeaderMap& headers() const noexcept { return settings_.headers; }
  // Send the key as a bearer token instead of the family's key header.
  void set_bearer(bool bearer) noexcept { settings_.bearer = bearer; }
  bool bearer() const noexcept { return settings_.bearer; }
  void set_chatgpt_profile(bool on) noexcept { settings_.chatgpt_profile = on; }
  bool chatgpt_profile() const noexcept { return settings_.chatgpt_profile; }
  void set_api_key(std::string key) { settings_.api_key = std::move(key); }
  const std::optional<std::string>& session_header() const noexcept { return settings_.session_header; }
  const std::optional<std::string>& request_id_header() const noexcept { return settings_.request_id_header; }

  // The headers of one call before the family's own and the credential:
  // base headers, the call's wire headers over them, then the session
  // header from the request's affinity key (trimmed and sanitised; left out
  // when blank or when the name is not a valid header name).
  HeaderMap request_headers(const ProviderRequest& request) const;

  std::string slug() const override;
  // The family's check, then its stream switch, then one exchange.
  Task<Result<ProviderResponse, ProviderError>> complete(ProviderRequest request) const override;
  Task<Result<ProviderStream, ProviderError>> stream(ProviderRequest request) const override;

private:
  JsonExchange exchange_for(const ProviderRequest& request, bool stream) const;
  void set_credential(HeaderMap& headers) const;

  const Family& family_;
  TransportSettings settings_;
  HttpClient client_;
};

} // namespace korvel
