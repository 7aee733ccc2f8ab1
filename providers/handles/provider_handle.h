// provider_handle: a persistent typed provider, as the provider runtime
// builds it: the family adapter (with its transport, connection pool and
// circuit breaker) and the raw forwarding configuration made from the same
// settings.
//
// Copies are clones: they share the adapter, and with it the pool and the
// breaker, and copy the raw forwarder. Any number of calls may run at once
// on any thread. An in-flight call or a returned stream keeps the adapter
// alive, so a handle may be dropped while its calls run.
#pragma once

#include "core/chat/request.h"
#include "core/chat/response.h"
#include "providers/family/transport_family.h"
#include "providers/handles/raw_forwarder.h"
#include "providers/typed/chat_provider.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// The resilience settings a host may give a handle; absent ones keep the
// defaults (no retry, 120 s per attempt, 90 s of stream silence).
struct ResilienceOptions {
  std::optional<std::uint32_t> max_retries;
  std::optional<double> timeout_secs;
  std::optional<double> stream_idle_timeout_secs;
};

class ProviderHandle {
public:
  // `secrets` are what the handle sends that must never show (its API key
  // or bearer token, the values of its secret-bearing headers: see
  // handle_secrets): they are redacted from every error the handle's calls
  // and streams return, and so are the secret-bearing wire headers of a call.
  ProviderHandle(std::optional<RawForwarder> raw, std::shared_ptr<const ChatProvider> typed,
                 TransportFamily family, std::vector<std::string> secrets = {})
      : raw_(std::move(raw)), typed_(std::move(typed)), family_(family),
        secrets_(std::make_shared<const std::vector<std::string>>(std::move(secrets))) {}

  std::string slug() const { return typed_->slug(); }

  // The adapter's call, with a missing duration filled in with the one
  // measured around it ("boundary").
  Task<Result<ChatResponseV1, ProviderError>> complete_with(ChatRequestV1 request,
                                                            HeaderMap wire_headers) const;
  // The adapter's stream with its usage events stamped with the latencies
  // measured from the start of this call. Dropping the stream at any point
  // cancels the rest of its work.
  Task<Result<EventStream, ProviderError>> stream_with(ChatRequestV1 request, HeaderMap wire_headers) const;

  const std::optional<RawForwarder>& raw() const noexcept { return raw_; }
  const std::shared_ptr<const ChatProvider>& typed() const noexcept { return typed_; }
  TransportFamily family() const noexcept { return family_; }

private:
  std::optional<RawForwarder> raw_;
  std::shared_ptr<const ChatProvider> typed_;
  TransportFamily family_;
  std::shared_ptr<const std::vector<std::string>> secrets_; // shared by clones and by the streams they return
};

} // namespace korvel
