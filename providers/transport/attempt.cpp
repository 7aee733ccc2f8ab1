/*
 * Implements attempt observation. Ordinals are handed out atomically per call; each AttemptGuard
 * sends a start record when begun and one finish record, sent either by finish_error or
 * finish_with or by its destructor. Every record goes through a non-waiting try_send, and a failed
 * send bumps a saturating drop counter. Response facts recorded by a transport supply the status
 * and request id to every finish path, and labels and ids are cleaned and cut to byte limits.
 * Cancellation is a chain of nodes checked from leaf to root.
 */
#include "providers/transport/attempt.h"

#include "core/diag.h"
#include "core/utf8_text.h"

#include <chrono>
#include <limits>

namespace korvel {

namespace {

std::int64_t now_ms() noexcept {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock before the Unix epoch gives 0, the timestamp rule of AttemptObservation.
  return ms < 0 ? 0 : ms;
}

void saturating_increment(std::atomic<std::uint64_t>& counter) noexcept {
  std::uint64_t cur = counter.load(std::memory_order_relaxed);
  // The loop stops at the maximum so the counter never wraps; a failed compare_exchange_weak
  // reloads cur and retries.
  while (cur != std::numeric_limits<std::uint64_t>::max() &&
         !counter.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) {
  }
}

std::optional<std::string> bounded_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return bounded_label(*id, kRequestIdMax);
}

UsageCompleteness failed_completeness(const std::optional<ParsedUsage>& usage) {
  return usage ? UsageCompleteness::partial : UsageCompleteness::unavailable;
}

} // namespace

std::string bounded_label(std::string_view text, std::size_t max_bytes) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t before = pos;
    char32_t c = utf8::decode(text, pos);
    bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    // A genuine U+FFFD in the input decodes to the replacement through its own three bytes and is
    // kept; any other decode to the replacement is malformed input.
    bool malformed = c == utf8::kReplacement && text.substr(before, pos - before) != "\xEF\xBF\xBD";
    bool replaced = control || malformed;
    // A replacement takes 3 bytes, the UTF-8 size of U+FFFD. Example with max_bytes 4 and
    // "ab\x01c": "a" and "b" fit (2 bytes), the control byte would need 5, so the result is "ab".
    std::size_t width = replaced ? 3 : pos - before;
    // Cutting before the character that does not fit never splits a character.
    if (out.size() + width > max_bytes) break;
    if (replaced)
      utf8::append(out, utf8::kReplacement);
    else
      out.append(text.substr(before, pos - before));
  }
  return out;
}

std::string attempt_id(const CallId& call_id, std::uint64_t ordinal) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "att_";
  for (std::uint8_t b : call_id) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  out.push_back('_');
  // Nibbles go out high first, zero-padded: ordinal 1 gives "0000000000000001", and the 16 call-id
  // bytes give 32 digits.
  for (int shift = 60; shift >= 0; shift -= 4)
    out.push_back(kHex[(ordinal >> shift) & 0xF]);
  return out;
}

bool AttemptCancellation::chain_cancelled() const noexcept {
  for (const AttemptCancellation* n = this; n; n = n->parent.get())
    if (n->cancelled.load(std::memory_order_acquire)) return true;
  return false;
}

void AttemptResponseFacts::record_headers(std::uint16_t status, const HeaderMap& headers,
                                          std::optional<std::string_view> extra_header) {
  // The id is extracted before taking the lock, so the lock covers only the assignment.
  std::optional<std::string> id = provider_request_id(headers, extra_header);
  std::lock_guard lock(m_);
  // Only the first recording is kept; later ones are ignored.
  if (!values_) values_ = ResponseFactValues{status, std::move(id)};
}

std::optional<ResponseFactValues> AttemptResponseFacts::get() const {
  std::lock_guard lock(m_);
  return values_;
}

AttemptContext AttemptContext::fresh_call() const {
  auto child = std::make_shared<AttemptCancellation>();
  // The child holds its parent, so cancelling this context reaches the child, never the reverse.
  child->parent = node_;
  return AttemptContext(shared_, std::move(child));
}

std::optional<AttemptGuard> AttemptContext::begin(std::string_view provider,
                                                  std::optional<std::string_view> model) const {
  // next_ordinal holds the last ordinal handed out, so a fresh call's first attempt gets 1; at the
  // maximum no guard is made and no ordinal is reused.
  std::uint64_t cur = shared_->next_ordinal.load(std::memory_order_relaxed);
  do {
    if (cur == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  } while (!shared_->next_ordinal.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed));
  AttemptGuard guard(shared_, node_, cur + 1, provider, model);
  // The start record is sent before the guard reaches the caller.
  guard.emit(AttemptStarted{});
  return guard;
}

AttemptGuard::AttemptGuard(std::shared_ptr<SharedAttemptContext> shared,
                           std::shared_ptr<AttemptCancellation> node, std::uint64_t ordinal,
                           std::string_view provider, std::optional<std::string_view> model)
    : attempt_id_(korvel::attempt_id(shared->call_id, ordinal)),
      provider_(bounded_label(provider, kProviderLabelMax)), shared_(std::move(shared)),
      node_(std::move(node)), facts_(std::make_shared<AttemptResponseFacts>()), ordinal_(ordinal) {
  if (model) model_ = bounded_label(*model, kModelLabelMax);
}

AttemptGuard::AttemptGuard(AttemptGuard&& o) noexcept
    : usage_(std::move(o.usage_)), attempt_id_(std::move(o.attempt_id_)), provider_(std::move(o.provider_)),
      model_(std::move(o.model_)), shared_(std::move(o.shared_)), node_(std::move(o.node_)),
      facts_(std::move(o.facts_)), ordinal_(o.ordinal_), finished_(o.finished_) {
  // The moved-from guard has a null shared_ and counts as finished, so its destructor sends
  // nothing.
  o.finished_ = true;
}

AttemptGuard::~AttemptGuard() {
  // An unfinished guard being dropped reports cancelled when its chain is cancelled, otherwise
  // abandoned, with any usage marked partial.
  if (!shared_ || finished_) return;
  auto [status, request_id] = response_values();
  AttemptFinished f;
  f.usage = usage_;
  f.usage_completeness = failed_completeness(usage_);
  f.http_status = status;
  f.request_id = std::move(request_id);
  f.outcome = node_->chain_cancelled() ? AttemptOutcome::cancelled : AttemptOutcome::abandoned;
  emit(std::move(f));
}

void AttemptGuard::emit(AttemptPhase phase) {
  if (!shared_) return;
  // Only finish records are deduplicated; start records are always sent.
  if (std::holds_alternative<AttemptFinished>(phase)) {
    if (finished_) return;
    finished_ = true;
  }
  AttemptObservation obs{
      std::move(phase), shared_->call_label, attempt_id_, provider_, model_, ordinal_, now_ms(), 1};
  // try_send never waits; any result other than sent counts as one dropped record.
  if (shared_->sender.try_send(obs) != SendResult::sent) saturating_increment(shared_->dropped);
}

std::pair<std::optional<std::uint16_t>, std::optional<std::string>> AttemptGuard::response_values() const {
  // facts_ is null in a moved-from guard.
  if (!facts_) return {};
  auto v = facts_->get();
  if (!v) return {};
  return {v->status, bounded_id(v->request_id)};
}

void AttemptGuard::finish_error(const ProviderError& error) {
  if (finished_) return;
  auto [status, request_id] = response_values();
  AttemptFinished f;
  f.usage = usage_;
  f.usage_completeness = failed_completeness(usage_);
  f.http_status = status;
  f.request_id = std::move(request_id);
  // An Upstream error's own status overrides the recorded one, and its request id does so only
  // when present.
  if (const auto* up = std::get_if<ProviderError::Upstream>(&error.value)) {
    f.outcome = AttemptOutcome::upstream_refused;
    f.http_status = up->status;
    if (up->request_id) f.request_id = bounded_id(up->request_id);
  } else if (error.is<ProviderError::Auth>()) {
    f.outcome = AttemptOutcome::upstream_refused;
  } else if (error.is<ProviderError::RateLimited>()) {
    f.outcome = AttemptOutcome::upstream_refused;
    // RateLimited reports 429 whatever status was recorded.
    f.http_status = 429;
  } else if (error.is<ProviderError::Timeout>()) {
    f.outcome = AttemptOutcome::cancelled;
  } else {
    f.outcome = AttemptOutcome::local_failure;
  }
  emit(std::move(f));
}

void AttemptGuard::finish_with(AttemptOutcome outcome, std::optional<ParsedUsage> usage,
                               UsageCompleteness completeness) {
  // finish_with does not check finished_ itself; emit drops a second finish record.
  auto [status, request_id] = response_values();
  AttemptFinished f;
  f.usage = std::move(usage);
  f.usage_completeness = completeness;
  f.http_status = status;
  f.request_id = std::move(request_id);
  f.outcome = outcome;
  emit(std::move(f));
}

std::optional<AttemptGuard> begin_attempt(const std::optional<AttemptContext>& context,
                                          std::string_view provider, std::optional<std::string_view> model) {
  // An unobserved call gets no guard and no diagnostic.
  if (!context) return std::nullopt;
  auto guard = context->begin(provider, model);
  if (!guard)
    diag::emit(diag::Level::error, "korvel_providers::attempt",
               "physical-attempt ordinal exhausted; observation disabled for call");
  return guard;
}

} // namespace korvel
