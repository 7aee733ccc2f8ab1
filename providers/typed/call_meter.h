// call_meter: what one typed call meters as when it ends. It follows the
// call — the request, then the response, or each stream event — and gives
// the counts and call facts of the usage event to record:
//
// - a completed call: its response's usage;
// - a stream that ends: its last usage event (final, or partial when only
//   partial usage came); without any usage, a floor estimated from bytes
//   ("estimated", "partial");
// - a stream that fails or is dropped after usage came: that usage,
//   "partial", outcome "error" or "cancelled";
// - a stream that fails or is dropped after output came but no usage: the
//   floor estimated from bytes, outcome "error" or "cancelled" (the output
//   was delivered: dropping a stream just before its usage must not make
//   the answer free);
// - a call that fails, or is cancelled, before any usage or output: zero
//   tokens, "unavailable", outcome "error" (with the error's request id) or
//   "cancelled".
//
// The estimate: one token per four bytes (rounded up) of the streamed text,
// reasoning, refusal and tool-argument deltas for the output, and of the
// request's text (message text, text parts, tool-call arguments) for the
// input. Four bytes a token is the usual rule of thumb for English text under
// the common tokenizers; it is a floor for what was billed, never a measure.
//
// Calls without usage carry the wall time since the call started as their
// duration and, for a stream that produced output, the time to its first
// output event (both "boundary"); failed and cancelled ones carry the
// request's model.
#pragma once

#include "core/chat/request.h"
#include "core/chat/response.h"
#include "core/chat/stream_event.h"
#include "core/metering/call_usage.h"
#include "core/metering/event.h"
#include "core/metering/usage.h"
#include "providers/errors/provider_error.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

// Tokens estimated from a byte count: one per four bytes, rounded up.
constexpr std::uint64_t estimated_tokens(std::uint64_t bytes) noexcept {
  return bytes / 4 + (bytes % 4 != 0);
}

// The bytes of a request's text: message text and text parts, tool-call
// arguments, refusals.
std::uint64_t request_text_bytes(const ChatRequestV1& request);

class CallMeter {
public:
  explicit CallMeter(const ChatRequestV1& request);

  // A complete call's ends.
  CallUsage completed(const ChatResponseV1& response) const;
  CallUsage failed(const ProviderError& error) const;
  CallUsage cancelled() const;

  // A stream's events, in order, then one of its ends.
  void observe(const ChatStreamEventV1& event);
  CallUsage stream_ended() const;
  CallUsage stream_failed(const ProviderError& error) const;
  CallUsage stream_dropped() const;

private:
  CallUsage without_usage(std::string outcome, std::optional<std::string> request_id) const;
  // The byte-derived floor ("estimated", "partial").
  CallUsage estimated(std::string outcome, std::optional<std::string> request_id) const;
  std::uint64_t elapsed_ms() const;
  CallUsage interrupted(std::string outcome, std::optional<std::string> request_id) const;

  std::string model_;                         // the request's
  std::optional<std::string> response_model_; // from the stream's start
  std::uint64_t input_bytes_;
  std::chrono::steady_clock::time_point started_;
  std::optional<UsageV2> last_usage_;
  std::uint64_t output_bytes_ = 0;
  std::optional<std::uint64_t> first_output_ms_;
};

} // namespace korvel
