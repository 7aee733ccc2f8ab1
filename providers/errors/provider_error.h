// provider_error: the provider layer's error value, a closed set of seven
// variants, with its human text, its retry class and the pieces of the typed
// error document; plus the two rules that turn a failed HTTP answer into an
// error and find the provider's request id in response headers.
//
// Plain owned values; safe to move between threads.
#pragma once

#include "providers/http/header_map.h"
#include "providers/http/http_message.h"
#include "providers/runtime/runtime.h"

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvel {

class HttpStream;

struct ProviderError {
  // Refused before anything was sent (validation, encoding).
  struct InvalidRequest {
    std::string message;
  };
  struct Auth {};        // 401 or 403
  struct RateLimited {}; // 429
  struct Upstream {
    std::uint16_t status = 0;
    std::optional<std::string> body; // at most 2048 characters
    std::optional<std::string> request_id;
  };
  // Connection and body failures, undecodable answers, framing limits.
  struct Transport {
    std::string message;
  };
  struct CircuitOpen {};
  struct Timeout {
    std::chrono::nanoseconds after{};
  };

  std::variant<InvalidRequest, Auth, RateLimited, Upstream, Transport, CircuitOpen, Timeout> value;

  static ProviderError invalid_request(std::string message) { return {InvalidRequest{std::move(message)}}; }
  static ProviderError auth() { return {Auth{}}; }
  static ProviderError rate_limited() { return {RateLimited{}}; }
  static ProviderError upstream(std::uint16_t status, std::optional<std::string> body,
                                std::optional<std::string> request_id) {
    return {Upstream{status, std::move(body), std::move(request_id)}};
  }
  static ProviderError transport(std::string message) { return {Transport{std::move(message)}}; }
  static ProviderError circuit_open() { return {CircuitOpen{}}; }
  static ProviderError timeout(std::chrono::nanoseconds after) { return {Timeout{after}}; }
  // A failed HTTP exchange is a transport error carrying the client's text.
  static ProviderError from_http(const HttpError& e) { return transport(e.message); }

  template <class V> bool is() const noexcept { return std::holds_alternative<V>(value); }

  // The human text, e.g. "rate limited (429)".
  std::string to_string() const;
  // The typed document's code, e.g. "upstream_error".
  std::string_view code() const noexcept;
  std::optional<std::uint16_t> http_status() const noexcept;
  bool retryable() const noexcept;

  // Everything of the typed error document that comes from the error itself
  // (the provider slug is the caller's). `details` is a JSON object.
  struct TypedParts {
    std::string code;
    std::string message;
    bool retryable = false;
    std::optional<std::uint16_t> http_status;
    std::optional<std::string> request_id;
    nlohmann::json details = nlohmann::json::object();
  };
  TypedParts typed_parts() const;
};

// The provider's request id: the first of "x-request-id", "request-id" and
// `extra_header` that is present, when its first value is all visible ASCII
// or tab. A present but unprintable value gives nothing (no fall-through).
std::optional<std::string> provider_request_id(const HeaderMap& headers,
                                               std::optional<std::string_view> extra_header);

// The error for a non-success answer whose body has been read (`body`
// absent when reading it failed).
ProviderError error_for_response(std::uint16_t status, const HeaderMap& headers,
                                 std::optional<std::string_view> body,
                                 std::optional<std::string_view> extra_header);

// The same for a streamed answer: reads its body first. Only the start of a
// body is ever kept, so at most kErrorBodyReadLimit bytes are read.
Task<ProviderError> error_for_response(HttpStream response, std::optional<std::string> extra_header);

inline constexpr std::size_t kErrorBodyReadLimit = std::size_t{1} << 20;

} // namespace korvel
