#include "providers/decoding/stream_error.h"

#include "providers/decoding/event_fields.h"

namespace korvel {

std::optional<std::string> reported_failure(simdjson::dom::element event, std::string_view fallback) {
  std::optional<simdjson::dom::element> error = field(event, "error");
  if (error && !error->is_object() && !error->is_string()) error.reset();
  if (!error && string_of(field(event, "type")) != "error") return std::nullopt;
  // An error object's own "message" is its text, even when it is no text;
  // only without one may the text sit beside it.
  std::optional<simdjson::dom::element> found;
  if (error && error->is_object())
    found = field(*error, "message");
  else if (error)
    found = error;
  std::optional<std::string_view> text = string_of(found);
  if (!found || (error && error->is_string() && text->empty())) text = string_of(field(event, "message"));
  if (text && !text->empty()) return std::string(*text);
  return std::string(fallback);
}

} // namespace korvel
