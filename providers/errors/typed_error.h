// typed_error: a provider error as the contract's typed error document, the
// form a failed call surfaces in (the exception message, a stream's error).
#pragma once

#include "core/chat/provider_error_v1.h"
#include "providers/errors/provider_error.h"

#include <optional>
#include <string>

namespace korvel {

// Code, message, retry class, HTTP status and, for an upstream answer, its
// request id and body (details "upstream_body"); `provider` is copied as given.
ProviderErrorV1 as_typed(const ProviderError& error, std::optional<std::string> provider);

} // namespace korvel
