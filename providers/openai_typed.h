// openai_typed: TypedOpenAiCompat, the typed adapter of every
// OpenAI-compatible Chat Completions provider, with the translation between
// the chat contract and the Chat Completions format: the request encoder,
// the response decoder and the server-sent-event stream decoder.
//
// The encoder and decoders are pure functions, safe from any thread. The
// adapter is shared by all calls of its handle (see chat_provider.h).
#pragma once

#include "core/chat/message.h"
#include "core/chat/request.h"
#include "core/chat/response.h"
#include "core/usage.h"
#include "providers/chat_provider.h"
#include "providers/provider.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// Where the decoders keep the provider's whole answer in `extensions`.
inline constexpr std::string_view kOpenAiNativeKey = "openai";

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

// The Chat Completions body of a validated request. The body starts as a
// copy of extensions "openai" when that is an object, so native options
// pass through; every key the request sets itself replaces one from there.
Result<nlohmann::json, ProviderError> encode_openai_request(const ChatRequestV1& request);

nlohmann::json encode_message(const ChatMessageV1& message);
// {"role": role, "content": content}, plus "name" when given.
nlohmann::json message_with_content(std::string_view role, const MessageContent& content,
                                    const std::optional<std::string>& name);
nlohmann::json encode_content_part(const ContentPart& part);
nlohmann::json encode_tool_call(const ToolCallV1& call);

// A completion answer as a response. Only a missing "choices[0].message"
// object fails (Transport); every other oddity leaves a field absent. The
// whole body is kept under extensions "openai"; `usage.attempts` is 0 and no
// outcome is set (the call sequence sets both).
Result<ChatResponseV1, ProviderError> decode_openai_response(nlohmann::json body, const ParsedUsage& usage,
                                                             std::string_view model);

// Usage from the transport's parse plus the detail counts of
// `value`."usage" (audio, reasoning and prediction tokens, each taken only
// when a non-negative integer).
UsageV2 usage_v2_from_openai(const nlohmann::json& value, const ParsedUsage& parsed,
                             UsageCompleteness completeness);

// A tool call needs a string "id" and "function"."name"; arguments default
// to empty text.
std::optional<ToolCallV1> decode_tool_call(const nlohmann::json& value);

// The events of a Chat Completions stream. The stream ends after the
// chunks end, after passing on a transport error, or with a Transport error
// once an unfinished line exceeds 8 MiB. It never invents a finish of its
// own: a stream cut short leaves its tool calls open. Dropping it drops the
// chunk stream.
EventStream decode_openai_stream(ProviderStream chunks, std::string model);

} // namespace korvel
