#include "providers/handles/provider_handle.h"

#include "providers/typed/call_latency.h"

namespace korvel {

namespace {

// Free coroutines taking the adapter by value: the frame then owns it for
// the whole call, where a member coroutine would hold only `this`.
Task<Result<ChatResponseV1, ProviderError>> timed_complete(std::shared_ptr<const ChatProvider> typed,
                                                           ChatRequestV1 request, HeaderMap wire_headers) {
  auto start = std::chrono::steady_clock::now();
  auto response = co_await typed->complete(std::move(request), std::move(wire_headers));
  if (response) reconcile_duration(response->usage, elapsed_ms(start));
  co_return std::move(response);
}

Task<Result<EventStream, ProviderError>> timed_stream(std::shared_ptr<const ChatProvider> typed,
                                                      ChatRequestV1 request, HeaderMap wire_headers) {
  auto start = std::chrono::steady_clock::now();
  auto stream = co_await typed->stream(std::move(request), std::move(wire_headers));
  if (!stream) co_return unexpected(std::move(stream).error());
  co_return stamp_stream_latency(std::move(*stream), start, std::move(typed));
}

} // namespace

Task<Result<ChatResponseV1, ProviderError>> ProviderHandle::complete_with(ChatRequestV1 request,
                                                                          HeaderMap wire_headers) const {
  return timed_complete(typed_, std::move(request), std::move(wire_headers));
}

Task<Result<EventStream, ProviderError>> ProviderHandle::stream_with(ChatRequestV1 request,
                                                                     HeaderMap wire_headers) const {
  return timed_stream(typed_, std::move(request), std::move(wire_headers));
}

} // namespace korvel
