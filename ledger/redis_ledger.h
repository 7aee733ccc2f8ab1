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
// The server may be away. A charge then waits in a bounded local queue, in
// order, and a worker thread reconnects (with backoff) and replays the queue;
// `check` and `spent` answer from the spend last read from the server plus
// the charges still queued. One warning per outage goes to the "korvel.ledger"
// diagnostics target. Charges beyond `max_queued` are folded into one pending
// amount per scope, so memory stays bounded by the queue plus the number of
// scopes and nothing is dropped.
//
// Thread-safe: one mutex guards the connection and the local state. Calls
// block on the network (at most `timeout` per command); callers must not
// hold locks or the GIL that the ledger's own logging could need.
//
// Closing waits up to `close_timeout` for queued charges to be applied.
//
// A forked child starts afresh: new id, new connection, empty queue (the
// parent replays its own queue).
#pragma once

#include "core/metering/budget_store.h"
#include "core/result.h"
#include "core/string_hash.h"
#include "ledger/charge_queue.h"
#include "ledger/hiredis_library.h"
#include "ledger/redis_connection.h"
#include "ledger/redis_url.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <unordered_map>

namespace korvel::ledger {

struct RedisLedgerOptions {
  std::chrono::milliseconds timeout{1000}; // connect, and each reply
  std::size_t max_queued = 65536;          // charges held one by one during an outage
  std::size_t batch = 256;                 // charges per pipelined round trip when replaying
  std::chrono::milliseconds retry_min{50}; // reconnection backoff, doubling up to retry_max
  std::chrono::milliseconds retry_max{2000};
  std::uint64_t mark_ttl_secs = 7 * 24 * 3600;   // how long an idle instance's mark is kept
  std::chrono::milliseconds close_timeout{2000}; // how long closing waits for queued charges
};

class RedisLedger final : public BudgetStore {
public:
  // Loads hiredis and tries to connect once. An unreachable server is not an
  // error (the ledger starts in an outage); only a missing hiredis is.
  static Result<std::unique_ptr<RedisLedger>, std::string> open(RedisUrl url, std::string prefix,
                                                                RedisLedgerOptions options = {});
  ~RedisLedger();
  RedisLedger(const RedisLedger&) = delete;
  RedisLedger& operator=(const RedisLedger&) = delete;

  // Sets or replaces the scope's limit for every sharer; spend stays. During
  // an outage the limit applies locally at once and is written on return.
  void set_limit(std::string_view scope, std::uint64_t limit) override;

  // As BudgetLedger::check, against the shared limit and spend (or, during an
  // outage, the last known ones plus this ledger's queued charges).
  Result<Ok, BudgetExceeded> check(std::string_view scope, std::uint64_t add) override;

  // The shared spend on the scope, plus this ledger's charges not yet applied.
  std::uint64_t spent(std::string_view scope) override;

  // Charges `tokens` to the scope exactly once; never fails.
  void record(std::string_view scope, std::uint64_t tokens) override;

  // Charges waiting to be applied (queued or folded), and whether a
  // connection is up. For tests and monitoring.
  std::size_t pending_charges() const;
  bool connected() const;

private:
  using CountMap = std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>>;
  // What to log once the mutex is released.
  struct Notices {
    std::optional<std::string> outage;
    std::optional<std::uint64_t> restored; // charges replayed
  };

  RedisLedger(const Hiredis& api, RedisUrl url, std::string prefix, RedisLedgerOptions options);

  void emit(const Notices& notices) const;
  void after_fork_locked(Notices& notices);
  bool connect_locked(Notices& notices);
  void fail_locked(std::string reason, Notices& notices);
  void start_worker_locked();
  void worker_loop();
  // The network steps, with the connection up: nothing on success, else why
  // the connection must be dropped.
  std::optional<std::string> open_connection_locked();
  std::optional<std::string> write_limits_locked();
  std::optional<std::string> send_batch_locked();
  template <class Op> void run_locked(Op op, Notices& notices);
  std::uint64_t local_spent_locked(std::string_view scope) const;
  bool idle_locked() const { return charges_.empty() && limit_writes_.empty(); }

  std::string key(std::string_view kind, std::string_view name) const;

  const Hiredis& api_;
  const RedisUrl url_;
  const std::string prefix_;
  const RedisLedgerOptions options_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::optional<RedisConnection> conn_;
  std::string script_sha_;
  pid_t pid_;
  std::string id_;
  ChargeQueue charges_;
  CountMap spent_seen_; // spend last read from the server
  std::unordered_map<std::string, std::optional<std::uint64_t>, StringHash, std::equal_to<>> limit_seen_;
  CountMap limit_writes_; // limits set while the server was away
  std::uint64_t replayed_ = 0;
  bool outage_ = false;
  bool stop_ = false;
  bool worker_running_ = false;
  std::unique_ptr<std::thread> worker_;
};

} // namespace korvel::ledger
