// chat_provider: the typed provider interface every family adapter
// implements (the seam between the neutral chat contract and the
// transports), and the call and stream sequences the adapters share.
//
// Thread-safety: an adapter is shared by all calls of its handle and used
// from any thread. The tasks its operations return own everything they use
// (the transport included), so they may outlive the adapter. A stream
// belongs to one consumer and may be dropped at any point, which drops the
// transport stream under it and with it the HTTP exchange.
#pragma once

#include "core/chat/request.h"
#include "core/chat/response.h"
#include "core/chat/stream_event.h"
#include "providers/transport/provider.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

using ChatStreamItem = Result<ChatStreamEventV1, ProviderError>;

// A sequence of stream events. next() gives the next item, or nothing at the
// end; a stream ends after passing on an error item. poll() gives the next
// item only when it can be had without waiting (decoded already, or from
// bytes that have arrived), and nothing when next() would have to wait or
// the stream is over: a consumer keeping up with the network reads without
// one suspension per event, on its own thread.
class ChatEventStream {
public:
  virtual ~ChatEventStream() = default;
  virtual Task<std::optional<ChatStreamItem>> next() = 0;
  virtual std::optional<ChatStreamItem> poll() { return std::nullopt; }
};

using EventStream = std::unique_ptr<ChatEventStream>;

class ChatProvider {
public:
  virtual ~ChatProvider() = default;

  virtual std::string slug() const = 0;

  Task<Result<ChatResponseV1, ProviderError>> complete(ChatRequestV1 request, HeaderMap wire_headers) const {
    return complete_inner(std::move(request), std::move(wire_headers), std::nullopt);
  }
  Task<Result<EventStream, ProviderError>> stream(ChatRequestV1 request, HeaderMap wire_headers) const {
    return stream_inner(std::move(request), std::move(wire_headers), std::nullopt);
  }
  // The same with the call's attempt-observation context on the transport request.
  Task<Result<ChatResponseV1, ProviderError>> complete_observed(ChatRequestV1 request, HeaderMap wire_headers,
                                                                AttemptContext attempt) const {
    return complete_inner(std::move(request), std::move(wire_headers), std::move(attempt));
  }
  Task<Result<EventStream, ProviderError>> stream_observed(ChatRequestV1 request, HeaderMap wire_headers,
                                                           AttemptContext attempt) const {
    return stream_inner(std::move(request), std::move(wire_headers), std::move(attempt));
  }

protected:
  virtual Task<Result<ChatResponseV1, ProviderError>>
  complete_inner(ChatRequestV1 request, HeaderMap wire_headers,
                 std::optional<AttemptContext> attempt) const = 0;
  virtual Task<Result<EventStream, ProviderError>>
  stream_inner(ChatRequestV1 request, HeaderMap wire_headers,
               std::optional<AttemptContext> attempt) const = 0;
};

// The transport request of a call: the encoded body, the wire headers, the
// model, the metadata's session id as affinity key and its attribution
// labels, and the attempt context when observed.
ProviderRequest provider_request_observed(const ChatRequestV1& request, nlohmann::json body,
                                          HeaderMap wire_headers, std::optional<AttemptContext> attempt);

// A family's decoders, as the shared sequences call them. `model` is the
// request's model, the fallback when the answer names none.
using ResponseDecoder = Result<ChatResponseV1, ProviderError> (*)(nlohmann::json body,
                                                                  const ParsedUsage& usage,
                                                                  std::string_view model);
using StreamDecoder = EventStream (*)(ProviderStream chunks, std::string model);

// What the shared call sequence needs of a family once its body is encoded.
struct ResponseSteps {
  std::string_view native_key; // where the decoder keeps the native body in `extensions`
  ResponseDecoder decode = nullptr;
  // Most families report "success"; Responses and Cohere keep the outcome
  // their decoders derived from the answer (its status, its finish reason).
  bool success_outcome = true;
};

// The rest of the shared call sequence once the adapter has checked and
// encoded the request (`prepared`, whose error ends the call before anything
// is sent): send, decode, drop the native body unless asked to keep it, and
// record the attempts (and the outcome). Transport and decoding errors end
// the call unchanged.
Task<Result<ChatResponseV1, ProviderError>> complete_sequence(std::shared_ptr<const Provider> transport,
                                                              Result<ProviderRequest, ProviderError> prepared,
                                                              bool include_native_response,
                                                              ResponseSteps steps);

// The rest of the shared stream sequence: open the transport stream and
// hand it to the family's decoder.
Task<Result<EventStream, ProviderError>> stream_sequence(std::shared_ptr<const Provider> transport,
                                                         Result<ProviderRequest, ProviderError> prepared,
                                                         StreamDecoder decode);

} // namespace korvel
