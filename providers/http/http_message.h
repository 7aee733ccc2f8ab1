// http_message: the values the HTTP client takes and gives back: a request,
// a response head, a whole response, and a transport failure. Plain owned
// values, safe to move between threads.
#pragma once

#include "providers/http/header_map.h"

#include <cstdint>
#include <string>

namespace korvel {

// A POST with headers and a body. `content_type` is sent as Content-Type and
// wins over any such entry in `headers`.
struct HttpRequest {
  std::string url;
  HeaderMap headers;
  std::string body;
  std::string content_type = "application/json";
};

// Status and headers of the final answer (interim 1xx answers and a proxy's
// CONNECT answer are not reported).
struct HttpHead {
  std::uint16_t status = 0;
  HeaderMap headers;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string body;
};

// Why an exchange failed before a complete answer was read.
enum class HttpErrorKind {
  invalid_request, // refused before sending: bad URL, header name or value
  connect,         // could not reach the server or proxy (refused, unreachable, DNS)
  timeout,         // the connect timeout (or another libcurl timeout) expired
  tls,             // certificate, handshake or CA-file failure
  send,            // the request could not be written
  receive,         // the answer broke off or could not be read
  too_large,       // a whole-body read exceeded the client's limit
  aborted,         // the exchange was dropped or the engine stopped
  other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::other;
  // Complete human text, e.g. "connection failed: Failed to connect to ...".
  // Never carries request headers or bodies, so no credential can leak here.
  std::string message;
};

// Short name of a kind, e.g. "connect".
const char* http_error_kind_name(HttpErrorKind kind) noexcept;

} // namespace korvel
