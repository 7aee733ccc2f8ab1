/*
 * Implements TypedOllama's two entry points by preparing the request and handing it to the shared
 * complete or stream sequence with Ollama's decoders.
 */
#include "providers/ollama/adapter.h"

#include "providers/ollama/encoder.h"
#include "providers/ollama/response_decoder.h"
#include "providers/ollama/stream_decoder.h"

namespace korvel {

namespace {

// Validation (the encoder's first step) and encoding: everything before
// anything is sent.
Result<ProviderRequest, ProviderError> prepare(const ChatRequestV1& request, HeaderMap wire_headers,
                                               std::optional<AttemptContext> attempt) {
  // An encoding failure returns here, before provider_request_observed runs, so nothing is built
  // for sending.
  auto body = encode_ollama_request(request);
  if (!body) return unexpected(std::move(body).error());
  return provider_request_observed(request, std::move(*body), std::move(wire_headers), std::move(attempt));
}

} // namespace

Task<Result<ChatResponseV1, ProviderError>>
TypedOllama::complete_inner(ChatRequestV1 request, HeaderMap wire_headers,
                            std::optional<AttemptContext> attempt) const {
  // prepare takes request by const reference, so include_native_response is still read intact; a
  // failed prepare is passed on as an error Result.
  return complete_sequence(transport_, prepare(request, std::move(wire_headers), std::move(attempt)),
                           request.include_native_response,
                           ResponseSteps{kOllamaNativeKey, decode_ollama_response});
}

Task<Result<EventStream, ProviderError>>
TypedOllama::stream_inner(ChatRequestV1 request, HeaderMap wire_headers,
                          std::optional<AttemptContext> attempt) const {
  return stream_sequence(transport_, prepare(request, std::move(wire_headers), std::move(attempt)),
                         decode_ollama_stream);
}

} // namespace korvel
