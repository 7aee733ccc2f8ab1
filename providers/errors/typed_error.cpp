/*
 * Converts a ProviderError into the ProviderErrorV1 document by moving over the fields of its
 * typed_parts and adding the caller's provider.
 */
#include "providers/errors/typed_error.h"

namespace korvel {

ProviderErrorV1 as_typed(const ProviderError& error, std::optional<std::string> provider) {
  ProviderError::TypedParts parts = error.typed_parts();
  ProviderErrorV1 out;
  out.code = std::move(parts.code);
  out.message = std::move(parts.message);
  out.retryable = parts.retryable;
  out.http_status = parts.http_status;
  out.provider = std::move(provider);
  out.request_id = std::move(parts.request_id);
  // Details are moved across only when get_ptr finds them held as a JsonMap; otherwise out.details
  // keeps its default.
  if (auto* details = parts.details.get_ptr<JsonMap*>()) out.details = std::move(*details);
  return out;
}

} // namespace korvel
