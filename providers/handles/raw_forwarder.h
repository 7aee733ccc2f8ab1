// raw_forwarder: the configuration for forwarding a caller's native body to
// a provider untouched, built by the provider runtime next to each typed
// transport from the same settings. It is configuration only: nothing here
// sends anything.
#pragma once

#include "providers/family/transport_family.h"
#include "providers/http/header_map.h"
#include "providers/http/http_client.h"
#include "providers/transport/attempt.h"

#include <chrono>
#include <optional>
#include <string>

namespace korvel {

// Observation of forwarded calls: their labels and the call's context.
struct RawAttemptContext {
  std::string label;
  std::optional<std::string> secondary_label;
  AttemptContext context;
};

// Copies share the HTTP client (and so its pool); the rest is copied.
struct RawForwarder {
  RawForwarder(TransportFamily kind, std::string url, std::string key)
      : family(kind), base_url(std::move(url)), credential(std::move(key)) {}

  TransportFamily family;
  std::string base_url;
  std::string credential; // API key or bearer token
  HttpClient client;
  HeaderMap headers; // configured headers without transport-owned names
  // Looked up after "x-request-id" and "request-id".
  std::optional<std::string> request_id_header;
  std::optional<std::string> session_affinity_header;
  std::optional<std::string> client_request_id_header;
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(120);
  // How long a stream may take to open.
  std::chrono::nanoseconds open_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds stream_idle_timeout = std::chrono::seconds(90);
  std::optional<RawAttemptContext> attempt;
};

} // namespace korvel
