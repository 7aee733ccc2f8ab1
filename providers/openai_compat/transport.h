// openai_transport: OpenAiCompat, the transport of every OpenAI-compatible
// Chat Completions provider (OpenAI itself, the catalog's compatible
// providers, any base URL a host names), and the role check it applies to
// every body before sending.
//
// Thread-safety: a transport holds immutable configuration and a client
// whose pool is internally synchronised; any number of calls may share it.
// Set its headers before sharing it.
#pragma once

#include "core/result.h"
#include "providers/http/http_client.h"
#include "providers/transport/provider.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

struct JsonExchange;

// The message roles Chat Completions accepts.
enum class OpenAiChatRole : std::uint8_t { developer, system, user, assistant, tool, function };

// Exact and case-sensitive: "user" is a role, "User" is not.
std::optional<OpenAiChatRole> parse_openai_chat_role(std::string_view role) noexcept;
std::string_view to_string(OpenAiChatRole role) noexcept;

// Accepts a body without "messages"; otherwise every message must be an
// object with a known string role, a tool message needs a non-empty
// "tool_call_id" and a function message a non-empty "name". The first
// failing message decides (InvalidRequest naming its index).
Result<Ok, ProviderError> validate_openai_chat_messages(const nlohmann::json& body);

class OpenAiCompat final : public Provider {
public:
  // Takes the session and extra request-id header names from the catalog
  // entry that `slug` names, if any.
  OpenAiCompat(std::string slug, std::string base_url, std::string api_key);

  // Base headers of every call; transport-owned names are dropped.
  void set_headers(HeaderMap headers);
  const HeaderMap& headers() const noexcept { return headers_; }
  const std::optional<std::string>& session_header() const noexcept { return session_header_; }
  const std::optional<std::string>& request_id_header() const noexcept { return request_id_header_; }

  // The headers of one call before the credential: base headers, the call's
  // wire headers over them, then the session header from the request's
  // affinity key (trimmed and sanitised; left out when blank or when the
  // catalog's name is not a valid header name).
  HeaderMap request_headers(const ProviderRequest& request) const;

  std::string slug() const override { return slug_; }
  Task<Result<ProviderResponse, ProviderError>> complete(ProviderRequest request) const override;
  // Asks for usage in the stream: "stream" true and
  // "stream_options"."include_usage" true (other stream options kept).
  Task<Result<ProviderStream, ProviderError>> stream(ProviderRequest request) const override;

private:
  JsonExchange exchange_for(const ProviderRequest& request) const;

  std::string slug_;
  std::string base_url_;
  std::string api_key_;
  HeaderMap headers_;
  std::optional<std::string> request_id_header_;
  std::optional<std::string> session_header_;
  HttpClient client_;
};

} // namespace korvel
