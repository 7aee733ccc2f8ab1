#include "providers/handles/provider_handle.h"

#include "providers/errors/redaction.h"
#include "providers/typed/call_latency.h"

namespace korvel {

namespace {

// Free coroutines taking the adapter by value: the frame then owns it for
// the whole call, where a member coroutine would hold only `this`.
Task<Result<ChatResponseV1, ProviderError>> timed_complete(std::shared_ptr<const ChatProvider> typed,
                                                           std::shared_ptr<const std::string> credential,
                                                           ChatRequestV1 request, HeaderMap wire_headers) {
  auto start = std::chrono::steady_clock::now();
  auto response = co_await typed->complete(std::move(request), std::move(wire_headers));
  if (!response) co_return unexpected(redacted(std::move(response).error(), *credential));
  reconcile_duration(response->usage, elapsed_ms(start));
  co_return std::move(response);
}

// The errors a stream ends with, with the handle's credential redacted.
class RedactedStream final : public ChatEventStream {
public:
  RedactedStream(EventStream inner, std::shared_ptr<const std::string> credential)
      : inner_(std::move(inner)), credential_(std::move(credential)) {}

  Task<std::optional<ChatStreamItem>> next() override { co_return redact(co_await inner_->next()); }
  std::optional<ChatStreamItem> poll() override { return redact(inner_->poll()); }

private:
  std::optional<ChatStreamItem> redact(std::optional<ChatStreamItem> item) const {
    if (item && !*item) return ChatStreamItem(unexpected(redacted(std::move(*item).error(), *credential_)));
    return item;
  }

  EventStream inner_;
  std::shared_ptr<const std::string> credential_;
};

Task<Result<EventStream, ProviderError>> timed_stream(std::shared_ptr<const ChatProvider> typed,
                                                      std::shared_ptr<const std::string> credential,
                                                      ChatRequestV1 request, HeaderMap wire_headers) {
  auto start = std::chrono::steady_clock::now();
  auto stream = co_await typed->stream(std::move(request), std::move(wire_headers));
  if (!stream) co_return unexpected(redacted(std::move(stream).error(), *credential));
  EventStream stamped = stamp_stream_latency(std::move(*stream), start, std::move(typed));
  if (credential->size() < kMinRedactedSecret) co_return std::move(stamped);
  co_return EventStream(std::make_unique<RedactedStream>(std::move(stamped), std::move(credential)));
}

} // namespace

Task<Result<ChatResponseV1, ProviderError>> ProviderHandle::complete_with(ChatRequestV1 request,
                                                                          HeaderMap wire_headers) const {
  return timed_complete(typed_, credential_, std::move(request), std::move(wire_headers));
}

Task<Result<EventStream, ProviderError>> ProviderHandle::stream_with(ChatRequestV1 request,
                                                                     HeaderMap wire_headers) const {
  return timed_stream(typed_, credential_, std::move(request), std::move(wire_headers));
}

} // namespace korvel
