/*
 * Runs each call of a handle through free coroutines that time it from its start and strip secrets
 * from any error it returns. complete_with and stream_with copy the handle's shared pointers into
 * timed_complete or timed_stream. Those first widen the secret list with whatever the call's wire
 * headers bring, then await the adapter. A response gets its duration reconciled with the measured
 * time. A stream gets stamped with latencies and, when there are secrets to hide, wrapped in
 * RedactedStream.
 */
#include "providers/handles/provider_handle.h"

#include "providers/errors/redaction.h"
#include "providers/typed/call_latency.h"

#include <algorithm>

namespace korvel {

namespace {

using Secrets = std::shared_ptr<const std::vector<std::string>>;

// The handle's secrets, with those a call's wire headers bring.
Secrets call_secrets(const Secrets& handle, const HeaderMap& wire_headers) {
  // With no wire headers there is nothing to add, so the handle's own list is shared as it is and
  // nothing is copied.
  if (wire_headers.empty()) return handle;
  std::vector<std::string> own = handle_secrets({}, wire_headers);
  // The wire headers carry no secret, so the handle's list is again shared unchanged.
  if (own.empty()) return handle;
  std::vector<std::string> all = *handle;
  // Appends only values not already listed, so a secret that is both the key and a header value
  // appears once.
  for (std::string& s : own)
    if (std::find(all.begin(), all.end(), s) == all.end()) all.push_back(std::move(s));
  // Sorts longest first; the sort is stable, so equal lengths keep handle-then-wire order. For
  // example, handle {"abcd"} plus wire "abcdef" gives {"abcdef", "abcd"}.
  std::stable_sort(all.begin(), all.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return std::make_shared<const std::vector<std::string>>(std::move(all));
}

// Free coroutines taking the adapter by value: the frame then owns it for
// the whole call, where a member coroutine would hold only `this`.
Task<Result<ChatResponseV1, ProviderError>> timed_complete(std::shared_ptr<const ChatProvider> typed,
                                                           Secrets secrets, ChatRequestV1 request,
                                                           HeaderMap wire_headers) {
  // Taken before the secrets are widened and the adapter is awaited, so the measured time covers
  // the whole call.
  auto start = std::chrono::steady_clock::now();
  secrets = call_secrets(secrets, wire_headers);
  auto response = co_await typed->complete(std::move(request), std::move(wire_headers));
  // Uses the widened list, so a secret that arrived only in this call's wire headers is redacted
  // too.
  if (!response) co_return unexpected(redacted(std::move(response).error(), *secrets));
  reconcile_duration(response->usage, elapsed_ms(start));
  co_return std::move(response);
}

// The errors a stream ends with, with the secrets redacted.
class RedactedStream final : public ChatEventStream {
public:
  RedactedStream(EventStream inner, Secrets secrets)
      : inner_(std::move(inner)), secrets_(std::move(secrets)) {}

  Task<std::optional<ChatStreamItem>> next() override { co_return redact(co_await inner_->next()); }
  std::optional<ChatStreamItem> poll() override { return redact(inner_->poll()); }

private:
  // Only an error item is rewritten; values and the end of the stream (nullopt) pass through
  // unchanged on both the awaited and the polled path.
  std::optional<ChatStreamItem> redact(std::optional<ChatStreamItem> item) const {
    if (item && !*item) return ChatStreamItem(unexpected(redacted(std::move(*item).error(), *secrets_)));
    return item;
  }

  EventStream inner_;
  Secrets secrets_;
};

Task<Result<EventStream, ProviderError>> timed_stream(std::shared_ptr<const ChatProvider> typed,
                                                      Secrets secrets, ChatRequestV1 request,
                                                      HeaderMap wire_headers) {
  auto start = std::chrono::steady_clock::now();
  secrets = call_secrets(secrets, wire_headers);
  auto stream = co_await typed->stream(std::move(request), std::move(wire_headers));
  if (!stream) co_return unexpected(redacted(std::move(stream).error(), *secrets));
  // The adapter pointer moves into the stamped stream, which keeps the adapter alive after this
  // frame has finished.
  EventStream stamped = stamp_stream_latency(std::move(*stream), start, std::move(typed));
  // With no secrets at all the redacting wrapper is skipped.
  if (secrets->empty()) co_return std::move(stamped);
  co_return EventStream(std::make_unique<RedactedStream>(std::move(stamped), std::move(secrets)));
}

} // namespace

Task<Result<ChatResponseV1, ProviderError>> ProviderHandle::complete_with(ChatRequestV1 request,
                                                                          HeaderMap wire_headers) const {
  return timed_complete(typed_, secrets_, std::move(request), std::move(wire_headers));
}

Task<Result<EventStream, ProviderError>> ProviderHandle::stream_with(ChatRequestV1 request,
                                                                     HeaderMap wire_headers) const {
  return timed_stream(typed_, secrets_, std::move(request), std::move(wire_headers));
}

} // namespace korvel
