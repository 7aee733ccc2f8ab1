/*
 * Holds the call steps every adapter shares once it has encoded a request. It builds the transport
 * request from the chat request and its metadata. It then either sends the request and decodes the
 * one answer, or opens the chunk stream and hands it to the family's stream decoder. An error in
 * preparing, sending or decoding ends the call as it stands.
 */
#include "providers/typed/chat_provider.h"

namespace korvel {

namespace {

// The rest of the call sequence once the transport has answered.
Result<ChatResponseV1, ProviderError> decode_answer(Result<ProviderResponse, ProviderError> answer,
                                                    std::string_view model, bool include_native_response,
                                                    const ResponseSteps& steps) {
  if (!answer) return unexpected(std::move(answer).error());
  auto response = steps.decode(std::move(answer->body), answer->usage, model);
  if (!response) return response;
  // The decoder stores the native body in extensions, so it is erased after decoding unless the
  // caller asked to keep it.
  if (!include_native_response) response->extensions.erase(std::string(steps.native_key));
  // The transport's attempt count overrides whatever the decoder set.
  response->usage.attempts = answer->attempts;
  if (steps.success_outcome) response->usage.outcome = "success";
  return response;
}

} // namespace

ProviderRequest provider_request_observed(const ChatRequestV1& request, nlohmann::json body,
                                          HeaderMap wire_headers, std::optional<AttemptContext> attempt) {
  ProviderRequest out;
  out.headers = std::move(wire_headers);
  out.model = request.model;
  // The session id becomes the affinity key; when it is absent, affinity_key stays empty.
  out.affinity_key = request.metadata.session_id;
  out.attribution = Attribution{request.metadata.virtual_key_id, request.metadata.subject_id,
                                request.metadata.group_id, request.metadata.route};
  out.body = std::move(body);
  out.attempt = std::move(attempt);
  return out;
}

Task<Result<ChatResponseV1, ProviderError>> complete_sequence(std::shared_ptr<const Provider> transport,
                                                              Result<ProviderRequest, ProviderError> prepared,
                                                              bool include_native_response,
                                                              ResponseSteps steps) {
  if (!prepared) co_return unexpected(std::move(prepared).error());
  // The model is copied out before the request is moved into the transport, because the decoder
  // still needs it as its fallback.
  std::string model = prepared->model;
  auto answer = co_await transport->complete(std::move(*prepared));
  co_return decode_answer(std::move(answer), model, include_native_response, steps);
}

Task<Result<EventStream, ProviderError>> stream_sequence(std::shared_ptr<const Provider> transport,
                                                         Result<ProviderRequest, ProviderError> prepared,
                                                         StreamDecoder decode) {
  if (!prepared) co_return unexpected(std::move(prepared).error());
  // Copied for the same reason, and handed to the stream decoder together with the chunks.
  std::string model = prepared->model;
  auto chunks = co_await transport->stream(std::move(*prepared));
  if (!chunks) co_return unexpected(std::move(chunks).error());
  co_return decode(std::move(*chunks), std::move(model));
}

} // namespace korvel
