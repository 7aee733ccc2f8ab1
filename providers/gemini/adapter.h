// adapter: TypedGemini, the typed adapter of the Gemini generateContent
// API. It hands the request to the encoder, the transport and the decoders
// beside it. Shared by all calls of its handle (see chat_provider.h).
#pragma once

#include "providers/transport/provider.h"
#include "providers/typed/chat_provider.h"

#include <memory>
#include <optional>
#include <string>

namespace korvel {

class TypedGemini final : public ChatProvider {
public:
  explicit TypedGemini(std::shared_ptr<const Provider> transport) : transport_(std::move(transport)) {}

  std::string slug() const override { return "gemini"; }
  const std::shared_ptr<const Provider>& transport() const noexcept { return transport_; }

protected:
  Task<Result<ChatResponseV1, ProviderError>>
  complete_inner(ChatRequestV1 request, HeaderMap wire_headers,
                 std::optional<AttemptContext> attempt) const override;
  Task<Result<EventStream, ProviderError>> stream_inner(ChatRequestV1 request, HeaderMap wire_headers,
                                                        std::optional<AttemptContext> attempt) const override;

private:
  // Validation and encoding: everything before anything is sent.
  Result<ProviderRequest, ProviderError> prepare(const ChatRequestV1& request, HeaderMap wire_headers,
                                                 std::optional<AttemptContext> attempt) const;

  std::shared_ptr<const Provider> transport_;
};

} // namespace korvel
