#include "providers/gemini/adapter.h"

#include "providers/gemini/encoder.h"
#include "providers/gemini/response_decoder.h"
#include "providers/gemini/stream_decoder.h"
#include "providers/gemini/transport.h"

namespace korvel {

Result<ProviderRequest, ProviderError> TypedGemini::prepare(const ChatRequestV1& request,
                                                            HeaderMap wire_headers,
                                                            std::optional<AttemptContext> attempt) const {
  // The encoder validates the request first. The model goes into the URL:
  // one that cannot is the caller's error, refused here before the breaker
  // can count it as the provider failing.
  auto body = encode_gemini_request(request);
  if (!body) return unexpected(std::move(body).error());
  if (auto fits = check_gemini_model(request.model); !fits) return unexpected(std::move(fits).error());
  return provider_request_observed(request, std::move(*body), std::move(wire_headers), std::move(attempt));
}

Task<Result<ChatResponseV1, ProviderError>>
TypedGemini::complete_inner(ChatRequestV1 request, HeaderMap wire_headers,
                            std::optional<AttemptContext> attempt) const {
  return complete_sequence(transport_, prepare(request, std::move(wire_headers), std::move(attempt)),
                           request.include_native_response,
                           ResponseSteps{kGeminiNativeKey, decode_gemini_response});
}

Task<Result<EventStream, ProviderError>>
TypedGemini::stream_inner(ChatRequestV1 request, HeaderMap wire_headers,
                          std::optional<AttemptContext> attempt) const {
  return stream_sequence(transport_, prepare(request, std::move(wire_headers), std::move(attempt)),
                         decode_gemini_stream);
}

} // namespace korvel
