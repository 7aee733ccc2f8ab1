// adapter: TypedOpenAiResponses, the typed adapter of the OpenAI Responses
// API in its two profiles. The plain profile runs the shared call and
// stream sequences with the Responses encoder and decoders. The ChatGPT
// profile's backend answers only streams, so its `complete` runs a stream
// and aggregates the events into one response.
// Shared by all calls of its handle (see chat_provider.h).
#pragma once

#include "core/chat/request.h"
#include "core/chat/response.h"
#include "providers/transport/provider.h"
#include "providers/typed/chat_provider.h"

#include <memory>
#include <optional>
#include <string>

namespace korvel {

class TypedOpenAiResponses final : public ChatProvider {
public:
  TypedOpenAiResponses(std::string slug, std::shared_ptr<const Provider> transport, bool chatgpt_profile)
      : slug_(std::move(slug)), transport_(std::move(transport)), chatgpt_profile_(chatgpt_profile) {}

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
  // Validation and encoding in the adapter's profile: everything before
  // anything is sent.
  Result<ProviderRequest, ProviderError> prepare(const ChatRequestV1& request, HeaderMap wire_headers,
                                                 std::optional<AttemptContext> attempt) const;

  std::string slug_;
  std::shared_ptr<const Provider> transport_;
  bool chatgpt_profile_;
};

// One response from a whole event stream: its text, refusal and tool calls
// (by index) joined, the last usage and finish reason, the id and model of
// its start (the request's `model` when it has none), and extensions
// marking the answer as aggregated. The first error item, or an error
// event, ends the call with that error; partial output is discarded.
// Usage stays all zero and "unavailable" when the stream reported none.
Task<Result<ChatResponseV1, ProviderError>> aggregate_responses_stream(EventStream events, std::string model);

} // namespace korvel
