// family: the Gemini generateContent API. The model travels in the URL path
// ("{base}/models/{model}:generateContent", or
// ":streamGenerateContent?alt=sse" for a stream), not in the body; the key
// goes in "x-goog-api-key", or as a bearer token when the handle chose it.
#pragma once

#include "core/result.h"
#include "providers/errors/provider_error.h"
#include "providers/family/family.h"

#include <string>
#include <string_view>

namespace korvel {

const Family& gemini_family() noexcept;

// The model goes into the URL as it is, so a name that would end the path
// (a '?' or '#'), hold white space or control characters, or be empty is
// refused (InvalidRequest) before anything is sent.
Result<Ok, ProviderError> check_gemini_model(std::string_view model);

// The URL of a call for `model`.
std::string gemini_url(std::string_view base_url, std::string_view model, bool stream);

} // namespace korvel
