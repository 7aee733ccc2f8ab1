// family_adapter: TypedFamily, the one typed adapter of every provider
// family. A call runs the family's steps from its description: the model
// constraints (Chat Completions), the encoder (the ChatGPT profile's when
// the handle is in it), the check of the encoded request (Gemini's model in
// the URL), then the shared call or stream sequence with the family's
// decoders; in the ChatGPT profile `complete` is served from a stream.
// Shared by all calls of its handle (see chat_provider.h).
#pragma once

#include "providers/family/family.h"
#include "providers/transport/provider.h"
#include "providers/typed/chat_provider.h"

#include <memory>
#include <optional>
#include <string>

namespace korvel {

class TypedFamily final : public ChatProvider {
public:
  // `slug` names the adapter when the family is named by its handle.
  TypedFamily(const Family& family, std::string slug, std::shared_ptr<const Provider> transport,
              bool chatgpt_profile = false);

  const Family& family() const noexcept { return family_; }
  std::string slug() const override { return slug_; }
  const std::shared_ptr<const Provider>& transport() const noexcept { return transport_; }
  bool chatgpt_profile() const noexcept { return chatgpt_profile_; }

protected:
  Task<Result<ChatResponseV1, ProviderError>>
  complete_inner(ChatRequestV1 request, HeaderMap wire_headers,
                 std::optional<AttemptContext> attempt) const override;
  Task<Result<EventStream, ProviderError>> stream_inner(ChatRequestV1 request, HeaderMap wire_headers,
                                                        std::optional<AttemptContext> attempt) const override;

private:
  // Constraints, validation and encoding: everything before anything is sent.
  Result<ProviderRequest, ProviderError> prepare(ChatRequestV1& request, HeaderMap wire_headers,
                                                 std::optional<AttemptContext> attempt) const;

  const Family& family_;
  std::string slug_;
  std::shared_ptr<const Provider> transport_;
  bool chatgpt_profile_;
};

} // namespace korvel
