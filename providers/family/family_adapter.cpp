/*
 * Runs one provider family's described steps for a typed chat call and then hands the result to
 * the shared call or stream sequence. prepare applies the family's optional model constraint,
 * picks and runs an encoder, applies the optional request check, and wraps the body as a
 * ProviderRequest. complete_inner and stream_inner both start from prepare and pass its result,
 * success or error, to the transport-bound sequence with the family's decoders. In the ChatGPT
 * profile, a family's complete_chatgpt replaces the normal completion sequence.
 */
#include "providers/family/family_adapter.h"

namespace korvel {

// The slug argument is kept only when the family is named by its handle; otherwise the family's
// own slug is used and the argument is discarded.
TypedFamily::TypedFamily(const Family& family, std::string slug, std::shared_ptr<const Provider> transport,
                         bool chatgpt_profile)
    : family_(family), slug_(family.named_by_handle ? std::move(slug) : std::string(family.slug)),
      transport_(std::move(transport)), chatgpt_profile_(chatgpt_profile) {}

Result<ProviderRequest, ProviderError> TypedFamily::prepare(ChatRequestV1& request, HeaderMap wire_headers,
                                                            std::optional<AttemptContext> attempt) const {
  // Runs before encoding, so a refused model returns its error without any encoding work.
  if (family_.constrain)
    if (auto allowed = family_.constrain(slug_, request); !allowed)
      return unexpected(std::move(allowed).error());
  // The encoder validates the request first.
  RequestEncoder encode =
      chatgpt_profile_ && family_.encode_chatgpt ? family_.encode_chatgpt : family_.encode;
  // Any encoder failure, including validation, goes straight back to the caller.
  auto body = encode(request);
  if (!body) return unexpected(std::move(body).error());
  // A request the provider cannot be asked (Gemini's model in the URL) is the
  // caller's error, refused here before the breaker can count it as the
  // provider failing.
  if (family_.check_request)
    if (auto fits = family_.check_request(request); !fits) return unexpected(std::move(fits).error());
  return provider_request_observed(request, std::move(*body), std::move(wire_headers), std::move(attempt));
}

Task<Result<ChatResponseV1, ProviderError>>
TypedFamily::complete_inner(ChatRequestV1 request, HeaderMap wire_headers,
                            std::optional<AttemptContext> attempt) const {
  auto prepared = prepare(request, std::move(wire_headers), std::move(attempt));
  // In the ChatGPT profile with a complete_chatgpt step, the prepared result goes there instead of
  // complete_sequence.
  if (chatgpt_profile_ && family_.complete_chatgpt)
    return family_.complete_chatgpt(transport_, std::move(prepared));
  return complete_sequence(
      transport_, std::move(prepared), request.include_native_response,
      ResponseSteps{family_.native_key, family_.decode_response, family_.success_outcome});
}

Task<Result<EventStream, ProviderError>>
TypedFamily::stream_inner(ChatRequestV1 request, HeaderMap wire_headers,
                          std::optional<AttemptContext> attempt) const {
  // Streams always decode with decode_stream, whatever the profile.
  return stream_sequence(transport_, prepare(request, std::move(wire_headers), std::move(attempt)),
                         family_.decode_stream);
}

} // namespace korvel
