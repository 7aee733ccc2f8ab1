/*
 * Connects the Anthropic codec to the shared request flow: prepare encodes a ChatRequestV1 into a
 * provider request, and the completion and streaming paths both start from it, differing only in
 * the decoder that reads the transport's reply.
 */
#include "providers/anthropic/adapter.h"

#include "providers/anthropic/encoder.h"
#include "providers/anthropic/response_decoder.h"
#include "providers/anthropic/stream_decoder.h"

namespace korvel {

Result<ProviderRequest, ProviderError> TypedAnthropic::prepare(const ChatRequestV1& request,
                                                               HeaderMap wire_headers,
                                                               std::optional<AttemptContext> attempt) const {
  // The encoder validates the request first.
  auto body = encode_anthropic_request(request);
  // An encoding refusal is returned before any observed request is built.
  if (!body) return unexpected(std::move(body).error());
  return provider_request_observed(request, std::move(*body), std::move(wire_headers), std::move(attempt));
}

Task<Result<ChatResponseV1, ProviderError>>
TypedAnthropic::complete_inner(ChatRequestV1 request, HeaderMap wire_headers,
                               std::optional<AttemptContext> attempt) const {
  // prepare takes request by reference, so request is still intact for include_native_response;
  // the prepared Result goes on to complete_sequence whether it succeeded or not.
  auto prepared = prepare(request, std::move(wire_headers), std::move(attempt));
  return complete_sequence(transport_, std::move(prepared), request.include_native_response,
                           ResponseSteps{kAnthropicNativeKey, decode_anthropic_response});
}

Task<Result<EventStream, ProviderError>>
TypedAnthropic::stream_inner(ChatRequestV1 request, HeaderMap wire_headers,
                             std::optional<AttemptContext> attempt) const {
  // As in complete_inner, a failed prepare is handed on to stream_sequence rather than returned
  // here.
  return stream_sequence(transport_, prepare(request, std::move(wire_headers), std::move(attempt)),
                         decode_anthropic_stream);
}

} // namespace korvel
