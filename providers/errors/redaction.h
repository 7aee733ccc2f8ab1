// redaction: a handle's own credential kept out of every error text built
// from upstream bytes. Some servers and proxies echo the request's
// Authorization or API key header in their error bodies and stream error
// events; those texts reach exception messages, error documents and logs.
#pragma once

#include "providers/errors/provider_error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel {

inline constexpr std::string_view kRedacted = "[redacted]";
// Shorter values are no real credential, and masking them would deface
// ordinary words of a message.
inline constexpr std::size_t kMinRedactedSecret = 8;

// Replaces every occurrence of `secret` in `text`, and a start of it that
// ends the text (a body cut at its length limit may cut the secret too).
void redact(std::string& text, std::string_view secret);

// The error with `secret` redacted from every text it carries.
ProviderError redacted(ProviderError error, std::string_view secret);

} // namespace korvel
