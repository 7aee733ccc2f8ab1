/*
 * Runs the OpenAI-compatible typed adapter. prepare applies the slug's model constraints, encodes
 * the request and wraps the body as a provider request. The complete and stream paths pass that
 * result, success or error, to the shared call sequences with this family's decoders.
 */
#include "providers/openai_compat/adapter.h"

#include "providers/decoding/json_path.h"
#include "providers/openai_compat/encoder.h"
#include "providers/openai_compat/response_decoder.h"
#include "providers/openai_compat/stream_decoder.h"

namespace korvel {

Result<ProviderRequest, ProviderError>
TypedOpenAiCompat::prepare(ChatRequestV1& request, HeaderMap wire_headers,
                           std::optional<AttemptContext> attempt) const {
  // Constraints come before encoding because they rewrite the request the encoder reads, such as
  // the forced temperature.
  if (auto allowed = apply_constraints(slug_, request); !allowed)
    return unexpected(std::move(allowed).error());
  // The encoder validates the request first.
  auto body = encode_openai_request(request);
  if (!body) return unexpected(std::move(body).error());
  return provider_request_observed(request, std::move(*body), std::move(wire_headers), std::move(attempt));
}

Task<Result<ChatResponseV1, ProviderError>>
TypedOpenAiCompat::complete_inner(ChatRequestV1 request, HeaderMap wire_headers,
                                  std::optional<AttemptContext> attempt) const {
  auto prepared = prepare(request, std::move(wire_headers), std::move(attempt));
  return complete_sequence(transport_, std::move(prepared), request.include_native_response,
                           ResponseSteps{kOpenAiNativeKey, decode_openai_response});
}

Task<Result<EventStream, ProviderError>>
TypedOpenAiCompat::stream_inner(ChatRequestV1 request, HeaderMap wire_headers,
                                std::optional<AttemptContext> attempt) const {
  return stream_sequence(transport_, prepare(request, std::move(wire_headers), std::move(attempt)),
                         decode_openai_stream);
}

Result<Ok, ProviderError> apply_constraints(std::string_view slug, ChatRequestV1& request) {
  // Temperature is overwritten before reasoning_effort is checked, so a request that fails here
  // has already been changed. For example, slug "moonshot", model "kimi-k3-x" and native
  // reasoning_effort "medium" set temperature to 1.0, then return InvalidRequest ending "got
  // medium".
  if (slug != "moonshot" || !request.model.starts_with("kimi-k3")) return Ok{};
  request.temperature = 1.0;
  auto native = request.extensions.find(std::string(kOpenAiNativeKey));
  if (native == request.extensions.end()) return Ok{};
  const std::string* effort = string_at(native->second, {"reasoning_effort"});
  // A missing or non-string reasoning_effort yields no string and passes.
  if (!effort || *effort == "low" || *effort == "high" || *effort == "max") return Ok{};
  return unexpected(
      ProviderError::invalid_request("Kimi K3 reasoning_effort must be low, high, or max; got " + *effort));
}

} // namespace korvel
