/*
 * Maps each HttpErrorKind to its short name with one switch.
 */
#include "providers/http/http_message.h"

namespace korvel {

const char* http_error_kind_name(HttpErrorKind kind) noexcept {
  switch (kind) {
  case HttpErrorKind::invalid_request:
    return "invalid_request";
  case HttpErrorKind::connect:
    return "connect";
  case HttpErrorKind::timeout:
    return "timeout";
  case HttpErrorKind::tls:
    return "tls";
  case HttpErrorKind::send:
    return "send";
  case HttpErrorKind::receive:
    return "receive";
  case HttpErrorKind::too_large:
    return "too_large";
  case HttpErrorKind::aborted:
    return "aborted";
  case HttpErrorKind::other:
    return "other";
  }
  // Reached only for a value outside the listed enumerators, e.g. one cast from an integer; it is
  // reported as other.
  return "other";
}

} // namespace korvel
