/*
 * Implements the metering engine around one state mutex that guards the key store, the in-memory
 * budgets, the event log and the sink's health. record resolves the virtual key, appends the
 * event, charges the in-memory budget and writes the sink line, all under that lock. It reports
 * the sink's health only after releasing the lock. A shared ledger, once opened, replaces the
 * in-memory budgets for set_limit, check and spent and is reached without the lock.
 */
#include "gateway/metering_engine.h"

#include "gateway/sink_file.h"
#include "ledger/redis_ledger.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

namespace korvel {

namespace {

std::int64_t unix_ns_now() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

MeteringEngine::MeteringEngine(std::optional<std::string> sink_path) : sink_path_(std::move(sink_path)) {}

Result<Ok, std::string> MeteringEngine::open_shared_ledger(ledger::RedisUrl url, std::string prefix) {
  auto opened = ledger::RedisLedger::open(std::move(url), std::move(prefix));
  if (!opened) return unexpected(std::move(opened).error());
  // Setting shared_ takes no lock, so this must happen before any other thread uses the engine.
  shared_ = std::move(*opened);
  return Ok{};
}

void MeteringEngine::add_key(VirtualKey key) {
  std::lock_guard lock(mu_);
  keys_.insert(std::move(key));
}

bool MeteringEngine::knows_key(std::string_view id) const {
  std::lock_guard lock(mu_);
  return keys_.resolve(id).has_value();
}

// The in-memory store is not synchronised and is reached under the state
// lock; the shared one synchronises itself and is reached outside it.
template <class F> auto MeteringEngine::with_budgets(F&& f) {
  if (shared_) return f(*shared_);
  std::lock_guard lock(mu_);
  return f(static_cast<BudgetStore&>(budgets_));
}

void MeteringEngine::set_limit(std::string_view scope, std::uint64_t limit) {
  with_budgets([&](BudgetStore& budgets) { budgets.set_limit(scope, limit); });
}

Result<Ok, BudgetExceeded> MeteringEngine::check(std::string_view scope, std::uint64_t add) {
  return with_budgets([&](BudgetStore& budgets) { return budgets.check(scope, add); });
}

std::uint64_t MeteringEngine::spent(std::string_view scope) {
  return with_budgets([&](BudgetStore& budgets) { return budgets.spent(scope); });
}

SinkNews MeteringEngine::write_sink_line(std::uint64_t seq) noexcept {
  // ENOMEM until the write is reached, so an exception while building the line counts as a failed
  // write.
  int error = ENOMEM;
  try {
    std::string line;
    line.reserve(512);
    append_json(line, events_.event(seq));
    line += '\n';
    error = append_sink_line(*sink_path_, line);
  } catch (const std::exception&) {
  }
  return sink_health_.after_write(error);
}

std::optional<RecordedCall> MeteringEngine::record(const CallRecord& c) {
  std::optional<RecordedCall> done;
  SinkNews sink_news;
  {
    std::lock_guard lock(mu_);
    std::optional<VirtualKey> key = keys_.resolve(c.virtual_key);
    // An unknown key records nothing: no event, no charge and no sink line.
    if (!key) return std::nullopt;
    std::int64_t request_ns = unix_ns_now();
    // A clock before the epoch is clamped to 0 milliseconds.
    std::uint64_t request_ms = request_ns < 0 ? 0 : static_cast<std::uint64_t>(request_ns / 1'000'000);
    std::uint64_t seq =
        events_.append(MeteredCall{request_ms, unix_ns_now(), c.provider, c.model, key->id, key->subject,
                                   key->group, c.session_id, c.route, c.usage, c.facts});
    EventLog::Record record = events_.record(seq);
    if (!shared_) {
      try {
        budgets_.record(budget_scope(*key), record.billable_tokens());
      } catch (...) {
        // Removing the appended event keeps a failed charge from leaving an uncharged event in the
        // log.
        events_.pop_back();
        throw;
      }
    }
    // Written under the lock, so the sink's lines follow the sequence.
    if (sink_path_) sink_news = write_sink_line(seq);
    done = RecordedCall{std::move(*key), record, seq};
  }
  // Reported after the lock: a logging handler may call back into the gateway.
  if (sink_path_) sink_news.report(*sink_path_);
  return done;
}

EventLog::View MeteringEngine::events() const {
  std::lock_guard lock(mu_);
  return events_.view();
}

std::string MeteringEngine::usage_snapshot_json(Dimension dimension, std::size_t cap) const {
  std::lock_guard lock(mu_);
  // The whole fold runs under the state lock, so the rows reflect one consistent set of events,
  // and recording waits until the fold is done.
  UsageAggregator aggregator(dimension, cap);
  events_.fold(aggregator);
  return to_json(aggregator.rows());
}

} // namespace korvel
