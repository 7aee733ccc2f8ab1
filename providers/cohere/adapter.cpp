/*
 * Implements TypedCohere's complete and stream calls. Both run the same prepare step, then pass
 * either the prepared request or its error to the shared complete_sequence or stream_sequence with
 * Cohere's transport and decoders. A failed encode reaches the sequence only as an error.
 */
#include "providers/cohere/adapter.h"

#include "providers/cohere/encoder.h"
#include "providers/cohere/response_decoder.h"
#include "providers/cohere/stream_decoder.h"

namespace korvel {

namespace {

// Validation and encoding (the encoder validates first): everything before
// anything is sent.
Result<ProviderRequest, ProviderError> prepare(const ChatRequestV1& request, HeaderMap wire_headers,
                                               std::optional<AttemptContext> attempt) {
  auto body = encode_cohere_request(request);
  if (!body) return unexpected(std::move(body).error());
  return provider_request_observed(request, std::move(*body), std::move(wire_headers), std::move(attempt));
}

} // namespace

// The native answer is kept under the "cohere" key only when the request's include_native_response
// asks for it.
Task<Result<ChatResponseV1, ProviderError>>
TypedCohere::complete_inner(ChatRequestV1 request, HeaderMap wire_headers,
                            std::optional<AttemptContext> attempt) const {
  return complete_sequence(transport_, prepare(request, std::move(wire_headers), std::move(attempt)),
                           request.include_native_response,
                           ResponseSteps{kCohereNativeKey, decode_cohere_response});
}

Task<Result<EventStream, ProviderError>>
TypedCohere::stream_inner(ChatRequestV1 request, HeaderMap wire_headers,
                          std::optional<AttemptContext> attempt) const {
  // The stream path takes only the stream decoder; there is no native-response step here.
  return stream_sequence(transport_, prepare(request, std::move(wire_headers), std::move(attempt)),
                         decode_cohere_stream);
}

} // namespace korvel
