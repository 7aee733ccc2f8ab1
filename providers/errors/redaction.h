// redaction: a handle's secrets kept out of every error text built from
// upstream bytes. Some servers and proxies echo the request's Authorization
// or API key header in their error bodies and stream error events, as sent,
// escaped inside a JSON string, or percent-encoded in a URL; those texts
// reach exception messages, error documents and logs, and a reader decoding
// them would find the secret.
#pragma once

#include "providers/errors/provider_error.h"
#include "providers/http/header_map.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

inline constexpr std::string_view kRedacted = "[redacted]";
// Shorter values are no real credential, and masking them would deface
// ordinary words of a message.
inline constexpr std::size_t kMinRedactedSecret = 8;

// Replaces every occurrence of `secret` in `text`, in any of the forms an
// echo takes — each character as itself, as a JSON escape (\uXXXX in either
// case, a surrogate pair beyond the BMP, \/ and the other short escapes) or
// percent-encoded (%XX in either case, "+" for a space) — and a start of it
// that ends the text (a body cut at its length limit may cut the secret too,
// even inside an escape).
void redact(std::string& text, std::string_view secret);

// Whether a header's name says its value is a credential: the auth headers
// and any name that speaks of a key, token, secret, password, credential,
// cookie or signature.
bool is_secret_header(std::string_view name) noexcept;

// Every secret a handle sends: its credential and the values of its
// secret-bearing headers, each also without its scheme ("Bearer ...") and
// cookie-style pieces without their names; only those of at least
// kMinRedactedSecret bytes, each once, the longest first (so a whole value
// is masked before a piece of it).
std::vector<std::string> handle_secrets(std::string_view credential, const HeaderMap& headers);

// The error with `secret` redacted from every text it carries.
ProviderError redacted(ProviderError error, std::string_view secret);
// The same for each of `secrets`, in order.
ProviderError redacted(ProviderError error, std::span<const std::string> secrets);

} // namespace korvel
