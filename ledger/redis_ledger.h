// redis_ledger: budgets and spend kept in Redis, so that every gateway with
// the same server and key prefix shares one ledger across threads, processes
// and machines.
//
// Keys, under the prefix: `spent:{scope}` and `limit:{scope}` (decimal
// counts), and `charged:{ledger id}`, the number of the last charge this
// ledger instance has applied. Each instance draws a random 128-bit id, and
// numbers its charges 1, 2, 3... in the order it sends them over its one
// connection; a Lua script applies a charge only when its number is above
// the mark (and, within a pipelined batch, right after it, so a charge the
// server refused is never passed by a later one), then raises the mark and
// adds the tokens (saturating at 2^64 - 1) in one atomic step. A replayed
// charge is therefore never counted twice, and the mark costs one key per
// instance rather than one per charge.
//
// Charges are written behind: `record` only queues the charge, and the
// ledger's own thread sends the queue, in order and pipelined, over a
// connection of its own. Recording never waits on the network, so it may
// run on any thread, holding any lock. `check` and `spent` read the server
// (over a second connection, never held up by a batch) and add this
// ledger's charges it has not applied yet, telling them apart by the mark;
// `set_limit` writes at once. They block on the network for at most
// `timeout` per command, so callers must not hold the GIL or locks the
// ledger's logging could need.
//
// The server may be away. Charges then wait in a bounded local queue and the
// thread reconnects (with backoff) and replays it; `check` and `spent`
// answer from the spend last read plus the charges still queued, without
// touching the network until the server is back. One warning per outage
// goes to the "korvel.ledger" diagnostics target. Charges beyond
// `max_queued` are folded into one pending amount per scope, so memory stays
// bounded by the queue plus the number of scopes and nothing is dropped.
//
// Draining (on destruction, and at interpreter exit through drain_all)
// waits up to `close_timeout` for the queue to reach the server and logs,
// per scope, the charges and tokens it gives up.
//
// A forked child starts afresh: new id, new connections, empty queue (the
// parent replays its own queue); no lock of the ledger is left held in it.
#pragma once

#include "core/metering/budget_store.h"
#include "core/result.h"
#include "ledger/redis_url.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvel::ledger {

struct RedisLedgerOptions {
  std::chrono::milliseconds timeout{1000}; // connect, and each reply
  std::size_t max_queued = 65536;          // charges held one by one
  std::size_t batch = 256;                 // charges per pipelined round trip
  std::chrono::milliseconds retry_min{50}; // reconnection backoff, doubling up to retry_max
  std::chrono::milliseconds retry_max{2000};
  std::uint64_t mark_ttl_secs = 7 * 24 * 3600;   // how long an idle instance's mark is kept
  std::chrono::milliseconds close_timeout{2000}; // how long draining waits for queued charges
};

class RedisLedger final : public BudgetStore {
public:
  // Loads hiredis and tries to connect once. An unreachable server is not an
  // error (the ledger starts in an outage); only a missing hiredis is.
  static Result<std::unique_ptr<RedisLedger>, std::string> open(RedisUrl url, std::string prefix,
                                                                RedisLedgerOptions options = {});
  // Drains, then lets the sending thread go.
  ~RedisLedger();
  RedisLedger(const RedisLedger&) = delete;
  RedisLedger& operator=(const RedisLedger&) = delete;

  // Sets or replaces the scope's limit for every sharer; spend stays. During
  // an outage the limit applies locally at once and is written on return.
  void set_limit(std::string_view scope, std::uint64_t limit) override;

  // As BudgetLedger::check, against the shared limit and spend (or, during an
  // outage, the last known ones plus this ledger's queued charges). A stored
  // limit that is not a count refuses every check until it is set again.
  Result<Ok, BudgetExceeded> check(std::string_view scope, std::uint64_t add) override;

  // The shared spend on the scope, plus this ledger's charges not yet applied.
  std::uint64_t spent(std::string_view scope) override;

  // Queues a charge of `tokens` to the scope, applied exactly once; never
  // fails and never blocks on the network.
  void record(std::string_view scope, std::uint64_t tokens) override;

  // Waits up to `timeout` for every queued charge and limit to reach the
  // server, then gives up the rest with one warning per scope. The ledger
  // goes on working afterwards.
  void drain(std::chrono::milliseconds timeout);

  // Drains every ledger of the process, each for its own close_timeout, then
  // stops the ledgers' logging for good: for the end of the process, whose
  // ledgers may never be destroyed. Called without the GIL.
  static void drain_all();

  // Charges waiting to be applied (queued or folded), and whether the
  // server was reachable when last tried (no outage). For tests and
  // monitoring.
  std::size_t pending_charges() const;
  bool connected() const;

  struct Shared; // the state the sending thread shares, and may outlive us

private:
  explicit RedisLedger(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}
  std::shared_ptr<Shared> s_;
};

} // namespace korvel::ledger
