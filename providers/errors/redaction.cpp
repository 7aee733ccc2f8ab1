#include "providers/errors/redaction.h"

#include <algorithm>

namespace korvel {

void redact(std::string& text, std::string_view secret) {
  if (secret.size() < kMinRedactedSecret) return;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kRedacted.size()))
    text.replace(at, secret.size(), kRedacted);
  // A cut-off start of the secret at the end: only a prefix long enough to
  // be told apart from ordinary text is worth masking.
  std::size_t longest = std::min(text.size(), secret.size() - 1);
  for (std::size_t n = longest; n >= kMinRedactedSecret / 2; --n)
    if (std::string_view(text).substr(text.size() - n) == secret.substr(0, n)) {
      text.replace(text.size() - n, n, kRedacted);
      break;
    }
}

ProviderError redacted(ProviderError error, std::string_view secret) {
  if (secret.size() < kMinRedactedSecret) return error;
  if (auto* e = std::get_if<ProviderError::InvalidRequest>(&error.value)) redact(e->message, secret);
  if (auto* e = std::get_if<ProviderError::Transport>(&error.value)) redact(e->message, secret);
  if (auto* e = std::get_if<ProviderError::Upstream>(&error.value)) {
    if (e->body) redact(*e->body, secret);
    if (e->request_id) redact(*e->request_id, secret);
  }
  return error;
}

} // namespace korvel
