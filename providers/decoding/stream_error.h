// stream_error: a failure a provider reports inside a stream. Families put
// it in an "error" member — an object, usually with a "message", or a plain
// string — or in an event typed "error"; in either shape the stream has
// failed and must never end as a success.
#pragma once

#include <optional>
#include <simdjson.h>
#include <string>
#include <string_view>

namespace korvel {

// The failure one parsed event reports, if it reports one: an "error"
// member that is an object or a string, or a "type" of "error" (a null
// "error" reports nothing). Its text is the error's own: the object's
// "message" (when it has one, even one that is no text), or the string;
// without one, the event's "message"; `fallback` when none of these is a
// text that is not empty.
std::optional<std::string> reported_failure(simdjson::dom::element event, std::string_view fallback);

} // namespace korvel
