// transport: OpenAiResponses, the transport of the OpenAI Responses API and
// of the ChatGPT/Codex backend that speaks it (the ChatGPT profile). The
// ChatGPT backend serves streams only; its adapter builds non-streaming
// answers from a stream, so this transport refuses `complete` in that
// profile rather than send a call the backend would reject.
//
// Thread-safety: a transport holds immutable configuration and a client
// whose pool is internally synchronised; any number of calls may share it.
// Set its headers and profile before sharing it.
#pragma once

#include "core/result.h"
#include "providers/http/http_client.h"
#include "providers/transport/provider.h"

#include <nlohmann/json.hpp>
#include <string>

namespace korvel {

struct JsonExchange;

// A body must be an object whose "input" is a string or an array
// (InvalidRequest otherwise).
Result<Ok, ProviderError> validate_responses_body(const nlohmann::json& body);

class OpenAiResponses final : public Provider {
public:
  OpenAiResponses(std::string slug, std::string base_url, std::string bearer_token);

  // Base headers of every call; transport-owned names are dropped.
  void set_headers(HeaderMap headers);
  const HeaderMap& headers() const noexcept { return headers_; }
  void set_chatgpt_profile(bool on) noexcept { chatgpt_profile_ = on; }
  bool chatgpt_profile() const noexcept { return chatgpt_profile_; }

  std::string slug() const override { return slug_; }
  // Sends "stream": false. In the ChatGPT profile it sends nothing and
  // fails with InvalidRequest.
  Task<Result<ProviderResponse, ProviderError>> complete(ProviderRequest request) const override;
  // Sends "stream": true, whatever the profile.
  Task<Result<ProviderStream, ProviderError>> stream(ProviderRequest request) const override;

private:
  JsonExchange exchange_for(const ProviderRequest& request) const;

  std::string slug_;
  std::string base_url_;
  std::string bearer_token_;
  HeaderMap headers_;
  bool chatgpt_profile_ = false;
  HttpClient client_;
};

} // namespace korvel
