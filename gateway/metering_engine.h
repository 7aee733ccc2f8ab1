// metering_engine: a gateway's state and its recording step, in plain C++ —
// the virtual keys, the budgets, the event log with its sequence numbers, the
// sink file and its health. The Python class Gateway (binding/gateway.h) and
// the metered provider handles (meter_target.h) record through one engine.
//
// Threads and locks. One mutex, the state lock, guards the keys, the
// in-memory budgets, the events and the sink's health; the key store's own
// lock is only ever taken inside it. The engine calls no code of its hosts
// while holding it: what the recording step reports (the sink's health) goes
// out after it is released, since a logging handler may call back into the
// gateway. With a shared ledger, budgets and spend live there instead of in
// memory; it has its own lock and is called outside the state lock. Its
// charges are written behind, so charge_shared never waits on the network;
// set_limit, check, spent and the destructor (which drains the ledger's
// queue for a bounded time) may, and must be made without holding anything
// the ledger's own logging could need (the binding releases the GIL around
// them). The state lock is fork-guarded: a child never inherits it held.
#pragma once

#include "core/fork_guard.h"
#include "core/metering/budget.h"
#include "core/metering/budget_store.h"
#include "core/metering/event.h"
#include "core/metering/event_log.h"
#include "core/metering/keys.h"
#include "core/metering/stats.h"
#include "core/metering/usage.h"
#include "core/result.h"
#include "gateway/sink_health.h"
#include "ledger/redis_url.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// What a metering path hands the recording step.
struct CallRecord {
  std::string_view virtual_key, provider, model;
  std::optional<std::string_view> session_id, route;
  const ParsedUsage& usage;
  const CallFacts& facts;
};

// A call the recording step stored: its key, its record and sequence number.
struct RecordedCall {
  VirtualKey key;
  EventLog::Record record;
  std::uint64_t seq;
};

class MeteringEngine {
public:
  // Events are appended to the file at `sink_path`, when given, one line each.
  explicit MeteringEngine(std::optional<std::string> sink_path);
  MeteringEngine(const MeteringEngine&) = delete;
  MeteringEngine& operator=(const MeteringEngine&) = delete;

  // Keeps budgets and spend in the Redis ledger at `url` under `prefix` from
  // now on. Called at most once, before the engine is shared. It tries to
  // connect (blocking); an unreachable server is no error (the ledger starts
  // in an outage), a missing hiredis is.
  Result<Ok, std::string> open_shared_ledger(ledger::RedisUrl url, std::string prefix);

  // Whether budgets live in a shared ledger: the budget calls may then block
  // on the network.
  bool shares_budgets() const { return shared_ != nullptr; }

  // Stores `key` under its id, replacing any key stored under that id.
  void add_key(VirtualKey key);
  bool knows_key(std::string_view id) const;

  // The budget store's calls (core/budget_store.h), on whichever store the
  // engine keeps.
  void set_limit(std::string_view scope, std::uint64_t limit);
  Result<Ok, BudgetExceeded> check(std::string_view scope, std::uint64_t add);
  std::uint64_t spent(std::string_view scope);

  // The recording step every metering path shares, under the state lock:
  // attribute the usage to the key, store the event, charge the in-memory
  // budget, write the sink line. Nothing when the key is unknown; a failed
  // call (out of memory) leaves no trace. A shared ledger is charged
  // afterwards, by charge_shared, outside the lock.
  std::optional<RecordedCall> record(const CallRecord& call);

  // The shared ledger's charge of a recorded call; nothing without one. It
  // only queues the charge (the ledger's thread sends it), so it never
  // blocks and cannot fail: nothing undoes the call.
  void charge_shared(const RecordedCall& done) {
    if (shared_) shared_->record(budget_scope(done.key), done.record.billable_tokens());
  }

  // The events recorded so far, independent of later ones.
  EventLog::View events() const;

  // The events recorded so far folded into UsageAggregateV1 rows, as JSON.
  std::string usage_snapshot_json(Dimension dimension, std::size_t cap) const;

private:
  template <class F> auto with_budgets(F&& f);
  SinkNews write_sink_line(std::uint64_t seq) noexcept;

  mutable std::mutex mu_; // the state lock
  ForkGuard mu_guard_{mu_};
  KeyStore keys_;
  BudgetLedger budgets_; // without a shared ledger
  EventLog events_;
  SinkHealth sink_health_;
  const std::optional<std::string> sink_path_;
  std::unique_ptr<BudgetStore> shared_; // set before the engine is shared, read-only afterwards
};

} // namespace korvel
