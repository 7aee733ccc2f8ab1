// adapter: TypedOpenAiCompat, the typed adapter of every OpenAI-compatible
// Chat Completions provider. It checks the model's constraints, then hands
// the request to the encoder, the transport and the decoders beside it.
// Shared by all calls of its handle (see chat_provider.h).
#pragma once

#include "core/chat/message.h"
#include "core/chat/request.h"
#include "core/chat/response.h"
#include "core/usage.h"
#include "providers/typed/chat_provider.h"
#include "providers/transport/provider.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

class TypedOpenAiCompat final : public ChatProvider {
public:
  TypedOpenAiCompat(std::string slug, std::shared_ptr<const Provider> transport)
      : slug_(std::move(slug)), transport_(std::move(transport)) {}

  std::string slug() const override { return slug_; }
  const std::shared_ptr<const Provider>& transport() const noexcept { return transport_; }

protected:
  Task<Result<ChatResponseV1, ProviderError>>
  complete_inner(ChatRequestV1 request, HeaderMap wire_headers,
                 std::optional<AttemptContext> attempt) const override;
  Task<Result<EventStream, ProviderError>> stream_inner(ChatRequestV1 request, HeaderMap wire_headers,
                                                        std::optional<AttemptContext> attempt) const override;

private:
  // The model's constraints, validation and encoding: everything before
  // anything is sent.
  Result<ProviderRequest, ProviderError> prepare(ChatRequestV1& request, HeaderMap wire_headers,
                                                 std::optional<AttemptContext> attempt) const;

  std::string slug_;
  std::shared_ptr<const Provider> transport_;
};

// Kimi K3 on Moonshot accepts only temperature 1.0 (forced here) and a
// native reasoning_effort of "low", "high" or "max" (checked here; other
// types are left to the provider). Other slugs and models pass untouched.
Result<Ok, ProviderError> apply_constraints(std::string_view slug, ChatRequestV1& request);

} // namespace korvel
