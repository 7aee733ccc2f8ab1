// adapter: TypedOllama, the typed adapter of a local Ollama server. It hands
// the request to the encoder, the transport and the decoders beside it.
// Shared by all calls of its handle (see chat_provider.h).
#pragma once

#include "providers/transport/provider.h"
#include "providers/typed/chat_provider.h"

#include <memory>
#include <optional>
#include <string>

namespace korvel {

class TypedOllama final : public ChatProvider {
public:
  explicit TypedOllama(std::shared_ptr<const Provider> transport) : transport_(std::move(transport)) {}

  std::string slug() const override { return "ollama"; }
  const std::shared_ptr<const Provider>& transport() const noexcept { return transport_; }

protected:
  Task<Result<ChatResponseV1, ProviderError>>
  complete_inner(ChatRequestV1 request, HeaderMap wire_headers,
                 std::optional<AttemptContext> attempt) const override;
  Task<Result<EventStream, ProviderError>> stream_inner(ChatRequestV1 request, HeaderMap wire_headers,
                                                        std::optional<AttemptContext> attempt) const override;

private:
  std::shared_ptr<const Provider> transport_;
};

} // namespace korvel
