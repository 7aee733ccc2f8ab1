// attempt: observation of the physical HTTP attempts of one logical call.
//
// A call is observed when its request carries an AttemptContext. Each
// physical attempt then sends a start record and exactly one finish record
// (outcome, HTTP status, provider request id, usage) over the call's channel.
// Sends never wait: a record that finds the channel full or closed is dropped
// and counted, so observation can never slow down or fail a call.
//
// Thread-safety: contexts and their shared state may be used from any thread
// (atomics and a thread-safe channel). A guard belongs to one attempt.
#pragma once

#include "core/chat/usage_enums.h"
#include "core/metering/usage.h"
#include "providers/errors/provider_error.h"
#include "providers/http/header_map.h"
#include "providers/runtime/channel.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvel {

// Labels and request ids are cut to these many bytes.
inline constexpr std::size_t kProviderLabelMax = 96;
inline constexpr std::size_t kModelLabelMax = 256;
inline constexpr std::size_t kRequestIdMax = 256;

// `text` with control characters (U+0000-U+001F, U+007F-U+009F) and malformed
// bytes replaced by U+FFFD, cut before the first character that would take it
// past `max_bytes`.
std::string bounded_label(std::string_view text, std::size_t max_bytes);

enum class AttemptOutcome : std::uint8_t {
  succeeded = 0,
  upstream_refused = 1,   // Upstream, Auth, RateLimited
  local_failure = 2,      // InvalidRequest, Transport, CircuitOpen
  cancelled = 3,          // Timeout, or dropped while the context is cancelled
  abandoned = 4,          // dropped without outcome, not cancelled
  stream_ended_early = 5, // the stream ended without its final chunk
};

struct AttemptStarted {};

struct AttemptFinished {
  std::optional<ParsedUsage> usage;
  std::optional<std::string> request_id; // at most kRequestIdMax bytes
  std::optional<std::uint16_t> http_status;
  UsageCompleteness usage_completeness = UsageCompleteness::unavailable;
  AttemptOutcome outcome = AttemptOutcome::abandoned;
};

using AttemptPhase = std::variant<AttemptStarted, AttemptFinished>;

struct AttemptObservation {
  AttemptPhase phase;
  std::string call_label;
  std::string attempt_id;
  std::string provider;
  std::optional<std::string> model;
  std::uint64_t ordinal = 0;
  std::int64_t timestamp_ms = 0; // Unix epoch; 0 before it
  std::uint8_t version = 1;
};

using CallId = std::array<std::uint8_t, 16>;

// One per logical call, made by whoever starts an observed call and reads
// its records.
struct SharedAttemptContext {
  SharedAttemptContext(Sender<AttemptObservation> s, std::string label, CallId id)
      : sender(std::move(s)), call_label(std::move(label)), call_id(id) {}

  Sender<AttemptObservation> sender;
  std::string call_label;
  CallId call_id;
  std::atomic<std::uint64_t> next_ordinal{0}; // the last ordinal handed out
  std::atomic<std::uint64_t> dropped{0};      // records not queued; saturates
};

// A node of the cancellation chain: cancelled when it or an ancestor is.
struct AttemptCancellation {
  std::shared_ptr<AttemptCancellation> parent;
  std::atomic<bool> cancelled{false};

  bool chain_cancelled() const noexcept;
};

struct ResponseFactValues {
  std::optional<std::uint16_t> status;
  std::optional<std::string> request_id;
};

// What an attempt learned from the answer's head; only the first recording counts.
class AttemptResponseFacts {
public:
  // Called by a transport as soon as status and headers arrive, before the
  // status is judged.
  void record_headers(std::uint16_t status, const HeaderMap& headers,
                      std::optional<std::string_view> extra_header);
  std::optional<ResponseFactValues> get() const;

private:
  mutable std::mutex m_;
  std::optional<ResponseFactValues> values_;
};

class AttemptContext;

// One physical attempt. Finishing it (or dropping it unfinished) sends its
// one finish record.
class AttemptGuard {
public:
  AttemptGuard(AttemptGuard&& o) noexcept;
  AttemptGuard& operator=(AttemptGuard&&) = delete;
  AttemptGuard(const AttemptGuard&) = delete;
  ~AttemptGuard();

  // Sends a record of `phase`; a finish record marks the attempt finished
  // and later finish records are not sent.
  void emit(AttemptPhase phase);
  // Finishes the attempt for `error` (no-op when already finished).
  void finish_error(const ProviderError& error);
  // Finishes the attempt with `outcome` and the facts' status and id.
  void finish_with(AttemptOutcome outcome, std::optional<ParsedUsage> usage, UsageCompleteness completeness);
  void finish_success(std::optional<ParsedUsage> usage, UsageCompleteness completeness) {
    finish_with(AttemptOutcome::succeeded, std::move(usage), completeness);
  }

  // The facts' status and request id (bounded), when recorded.
  std::pair<std::optional<std::uint16_t>, std::optional<std::string>> response_values() const;
  AttemptResponseFacts& facts() noexcept { return *facts_; }
  std::shared_ptr<AttemptResponseFacts> shared_facts() const { return facts_; }

  void set_usage(ParsedUsage usage) { usage_ = usage; }
  const std::optional<ParsedUsage>& usage() const noexcept { return usage_; }
  const std::string& attempt_id() const noexcept { return attempt_id_; }
  std::uint64_t ordinal() const noexcept { return ordinal_; }
  bool finished() const noexcept { return finished_; }

private:
  friend class AttemptContext;
  AttemptGuard(std::shared_ptr<SharedAttemptContext> shared, std::shared_ptr<AttemptCancellation> node,
               std::uint64_t ordinal, std::string_view provider, std::optional<std::string_view> model);

  std::optional<ParsedUsage> usage_;
  std::string attempt_id_;
  std::string provider_;
  std::optional<std::string> model_;
  std::shared_ptr<SharedAttemptContext> shared_; // null once moved from
  std::shared_ptr<AttemptCancellation> node_;
  std::shared_ptr<AttemptResponseFacts> facts_;
  std::uint64_t ordinal_ = 0;
  bool finished_ = false;
};

// The observation context of a logical call: its shared state and the
// cancellation node of this context. Copies share both.
class AttemptContext {
public:
  // The context a caller starts an observed call with (a root node).
  explicit AttemptContext(std::shared_ptr<SharedAttemptContext> shared)
      : shared_(std::move(shared)), node_(std::make_shared<AttemptCancellation>()) {}

  // Same call, new cancellation node under this one: one per attempt.
  AttemptContext fresh_call() const;
  // Begins a physical attempt and sends its start record; nothing when the
  // call's ordinals are used up.
  std::optional<AttemptGuard> begin(std::string_view provider, std::optional<std::string_view> model) const;
  // Marks this context cancelled (and so every context made from it).
  void cancel() const noexcept { node_->cancelled.store(true, std::memory_order_release); }
  bool cancelled() const noexcept { return node_->chain_cancelled(); }
  const SharedAttemptContext& shared() const noexcept { return *shared_; }

private:
  AttemptContext(std::shared_ptr<SharedAttemptContext> shared, std::shared_ptr<AttemptCancellation> node)
      : shared_(std::move(shared)), node_(std::move(node)) {}
  std::shared_ptr<SharedAttemptContext> shared_;
  std::shared_ptr<AttemptCancellation> node_;
};

// begin() for a transport: nothing for an unobserved call; for an observed
// call whose ordinals are used up, nothing plus one error diagnostic
// ("korvel_providers::attempt").
std::optional<AttemptGuard> begin_attempt(const std::optional<AttemptContext>& context,
                                          std::string_view provider, std::optional<std::string_view> model);

// "att_{call id as 32 hex digits}_{ordinal as 16 hex digits}".
std::string attempt_id(const CallId& call_id, std::uint64_t ordinal);

} // namespace korvel
