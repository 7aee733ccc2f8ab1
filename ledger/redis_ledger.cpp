#include "ledger/redis_ledger.h"

#include "core/diag.h"
#include "core/fork_guard.h"
#include "core/saturating.h"
#include "core/string_hash.h"
#include "ledger/charge_queue.h"
#include "ledger/charge_script.h"
#include "ledger/hiredis_library.h"
#include "ledger/redis_connection.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvel::ledger {

namespace {

constexpr std::string_view kTarget = "korvel.ledger";

using CountMap = std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>>;
using ScopeSet = std::set<std::string, std::less<>>;

std::string random_id() {
  std::random_device device;
  char out[33];
  for (int i = 0; i < 4; ++i)
    std::snprintf(out + i * 8, 9, "%08x", static_cast<unsigned>(device()));
  return std::string(out, 32);
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t count_in(const CountMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? 0 : it->second;
}

// A value as the server stores it: missing, a count, or something else.
struct Stored {
  std::optional<std::uint64_t> count;
  bool unreadable = false;
};

Stored stored(const RedisReply& reply) {
  if (reply.kind == RedisReply::Kind::nil) return {};
  if (reply.kind == RedisReply::Kind::string)
    if (auto n = parse_count(reply.text)) return {n, false};
  return {std::nullopt, true};
}

// What to log once no lock is held.
struct Notices {
  std::optional<std::string> outage;
  std::optional<std::uint64_t> restored;                            // charges replayed
  std::optional<std::string> refused;                               // an error reply to a read
  std::vector<std::string> repaired;                                // scopes whose spend was not a count
  std::vector<std::pair<std::string_view, std::string>> unreadable; // (kind, scope)
  std::vector<ChargeQueue::Waiting> dropped;
};

// The sending thread's connection, with the charge script loaded.
struct Link {
  RedisConnection conn;
  std::string sha;
};

Result<Link, std::string> open_link(const Hiredis& api, const RedisUrl& url,
                                    std::chrono::milliseconds timeout) {
  auto conn = RedisConnection::open(api, url, timeout);
  if (!conn) return unexpected(std::move(conn).error());
  auto sha = load_charge_script(*conn);
  if (!sha) return unexpected(std::move(sha).error());
  return Link{std::move(*conn), std::move(*sha)};
}

// What one round of the sending thread achieved.
struct Sent {
  struct Applied {
    std::uint64_t number;
    std::string scope;
    std::optional<std::uint64_t> total;
    bool repaired;
  };
  std::vector<std::pair<std::string, std::uint64_t>> limits_written;
  std::vector<Applied> applied;
  std::optional<std::string> error;
  bool drop = false; // the connection is unusable
};

} // namespace

struct RedisLedger::Shared : std::enable_shared_from_this<Shared> {
  Shared(const Hiredis& api_, RedisUrl url_, std::string prefix_, RedisLedgerOptions options_)
      : api(api_), url(std::move(url_)), prefix(std::move(prefix_)), options(options_), pid(getpid()),
        id(random_id()), charges(options_.max_queued, options_.batch) {}

  const Hiredis& api;
  const RedisUrl url;
  const std::string prefix;
  const RedisLedgerOptions options;

  // Guards everything below but the callers' connection; never held on the
  // network.
  std::mutex mu;
  ForkGuard mu_guard{mu};
  std::condition_variable work;      // the sending thread waits for something to do
  std::condition_variable caught_up; // drains wait for the queue to empty
  pid_t pid;
  std::string id;
  ChargeQueue charges;
  CountMap spent_seen; // the server's spend, without our charges still queued
  std::unordered_map<std::string, std::optional<std::uint64_t>, StringHash, std::equal_to<>> limit_seen;
  ScopeSet bad_limits;   // stored limits that are no count: checks refused
  ScopeSet reported;     // "kind:scope" of unreadable values already logged
  CountMap limit_writes; // limits the sending thread has yet to write
  std::uint64_t replayed = 0;
  bool outage = false;
  bool sending = false;
  bool stop = false;
  int draining = 0;         // drains waiting: the thread retries at the shortest backoff
  std::uint64_t drains = 0; // drains begun, to cut a long backoff short
  bool thread_started = false;

  // The callers' connection, for reads and limit writes. Its mutex is held
  // on the network, so no fork guard can take it: a forked child replaces
  // both instead.
  std::unique_ptr<std::mutex> query_mu = std::make_unique<std::mutex>();
  std::optional<RedisConnection> query_conn;

  std::string key(std::string_view kind, std::string_view name) const {
    std::string out;
    out.reserve(prefix.size() + kind.size() + 1 + name.size());
    out.append(prefix).append(kind).append(":").append(name);
    return out;
  }

  bool idle_locked() const { return charges.empty() && limit_writes.empty() && !sending; }

  void after_fork_locked() {
    if (getpid() == pid) return;
    // Everything but the settings and the last known values belongs to the
    // parent: its thread, its sockets (closing our copies of the descriptors
    // leaves the parent's open), its queue, and its id, which a second
    // process must not reuse or the mark would swallow the charges of one of
    // them.
    pid = getpid();
    // The parent's thread may have been waiting on these: the child's copies
    // count a waiter that does not exist here, and the next notify would wait
    // for it for ever. Fresh ones take their place (the old are left as they are).
    new (&work) std::condition_variable;
    new (&caught_up) std::condition_variable;
    id = random_id();
    thread_started = false;
    sending = false;
    outage = false;
    charges.clear();
    limit_writes.clear();
    (void)query_mu.release(); // may be held by a thread that does not exist here
    query_mu = std::make_unique<std::mutex>();
    query_conn.reset();
  }

  void start_locked() {
    if (thread_started || stop) return;
    try {
      // Detached, with its own reference: a closing ledger never joins a
      // thread that may be waiting for the GIL its closer holds.
      std::thread([self = shared_from_this()] { self->run(); }).detach();
      thread_started = true;
    } catch (...) {
      // No thread: the queue waits for the next call to try again.
    }
  }

  void fail_locked(std::string reason, Notices& notices) {
    if (!outage) {
      outage = true;
      replayed = 0;
      notices.outage = std::move(reason);
    }
    start_locked();
    work.notify_one();
  }

  void run();
  // One round on the network, without the mutex: the limits, then a batch
  // of charges, pipelined; with nothing to send, a PING when `probe`.
  Sent send(Link& link, const std::vector<std::pair<std::string, std::uint64_t>>& limits,
            const std::vector<QueuedCharge>& batch, bool probe) const;
  void drain(std::chrono::milliseconds timeout);
  template <class Op> std::optional<std::string> on_query_conn(Op op);
  void emit(const Notices& notices) const;
};

namespace {

// Every ledger of the process, for drain_all.
struct Registry {
  std::mutex mu;
  ForkGuard mu_guard{mu};
  std::vector<std::weak_ptr<RedisLedger::Shared>> ledgers;
};

Registry& registry() {
  static Registry* r = new Registry; // never destroyed: drained at exit
  return *r;
}

} // namespace

void RedisLedger::Shared::run() {
  std::optional<Link> link;
  std::chrono::milliseconds backoff = options.retry_min;
  bool retried = false;
  Notices notices;
  std::unique_lock lock(mu);
  while (true) {
    work.wait(lock, [&] { return stop || !idle_locked() || outage; });
    if (stop) break;
    Sent sent;
    bool had_link = link.has_value();
    if (!link) {
      lock.unlock();
      auto opened = open_link(api, url, options.timeout);
      lock.lock();
      if (opened)
        link.emplace(std::move(*opened));
      else
        sent.error = std::move(opened).error();
    }
    if (link) {
      std::vector<std::pair<std::string, std::uint64_t>> limits(limit_writes.begin(), limit_writes.end());
      std::vector<QueuedCharge> batch;
      std::size_t n = charges.next_batch();
      batch.reserve(n);
      for (std::size_t i = 0; i < n; ++i)
        batch.push_back(charges[i]);
      bool probe = outage && limits.empty() && batch.empty();
      sending = true;
      lock.unlock();
      sent = send(*link, limits, batch, probe);
      lock.lock();
      sending = false;
      for (const auto& [scope, value] : sent.limits_written)
        if (auto it = limit_writes.find(scope); it != limit_writes.end() && it->second == value)
          limit_writes.erase(it);
      for (const Sent::Applied& a : sent.applied) {
        // A drain may have given up the charge meanwhile.
        charges.pop_applied_through(a.number);
        if (a.total) spent_seen[a.scope] = *a.total;
        if (a.repaired) {
          notices.repaired.push_back(a.scope);
          reported.erase("spent:" + a.scope);
        }
        if (outage) ++replayed;
      }
    }
    if (sent.error && sent.drop && had_link && !retried) {
      // The first failure on a connection that served before is most often
      // one the server dropped (a restart, an idle timeout): one fresh
      // connection and one more round before calling it an outage. Resending
      // is safe: the mark skips what was applied but not acknowledged.
      link.reset();
      retried = true;
      continue;
    }
    bool failed = sent.error.has_value();
    if (failed) {
      if (sent.drop) link.reset();
      if (!outage) {
        outage = true;
        replayed = 0;
        notices.outage = std::move(sent.error);
      }
    } else {
      retried = false;
      if (outage && idle_locked()) {
        outage = false;
        notices.restored = replayed;
      }
    }
    caught_up.notify_all();
    lock.unlock();
    emit(notices);
    notices = {};
    lock.lock();
    if (failed) {
      std::uint64_t epoch = drains;
      auto pause = draining > 0 ? options.retry_min : backoff;
      work.wait_for(lock, pause, [&] { return stop || drains != epoch; });
      backoff = std::min(backoff * 2, options.retry_max);
    } else {
      backoff = options.retry_min;
    }
  }
}

Sent RedisLedger::Shared::send(Link& link, const std::vector<std::pair<std::string, std::uint64_t>>& limits,
                               const std::vector<QueuedCharge>& batch, bool probe) const {
  Sent out;
  if (probe) {
    // An outage with nothing to send: is the server back?
    if (auto reply = link.conn.command({"PING"}); !reply) {
      out.error = std::move(reply).error();
      out.drop = true;
    }
    return out;
  }
  for (const auto& [scope, value] : limits) {
    std::string k = key("limit", scope), v = std::to_string(value);
    auto reply = link.conn.command({"SET", k, v});
    if (!reply) {
      out.error = std::move(reply).error();
      out.drop = true;
      return out;
    }
    if (reply->is_error()) {
      out.error = "Redis replied: " + reply->text;
      return out;
    }
    out.limits_written.emplace_back(scope, value);
  }
  if (batch.empty()) return out;
  // The mark key reads the id without the mutex: only a forked child, which
  // has no sending thread, changes it.
  std::string mark = key("charged", id), ttl = std::to_string(options.mark_ttl_secs),
              first = std::to_string(batch.front().number);
  std::vector<std::string> spend_keys, numbers, tokens;
  spend_keys.reserve(batch.size());
  numbers.reserve(batch.size());
  tokens.reserve(batch.size());
  for (const QueuedCharge& c : batch) {
    spend_keys.push_back(key("spent", c.scope));
    numbers.push_back(std::to_string(c.number));
    tokens.push_back(std::to_string(c.tokens));
  }
  std::vector<RedisCommand> commands;
  commands.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i)
    commands.push_back(charge_command(link.sha, spend_keys[i], mark, numbers[i], tokens[i], ttl, first));
  auto result = link.conn.pipeline(commands);
  for (std::size_t i = 0; i < result.replies.size(); ++i) {
    const RedisReply& reply = result.replies[i];
    if (lost_charge_script(reply)) {
      // The server lost its scripts (a restart, SCRIPT FLUSH): load it again;
      // the charges from here on go again next round, which the mark makes safe.
      auto sha = load_charge_script(link.conn);
      if (!sha) {
        out.error = std::move(sha).error();
        out.drop = true;
      } else {
        link.sha = std::move(*sha);
      }
      return out;
    }
    auto charge = charge_reply(reply);
    if (!charge) {
      out.error = reply.is_error() ? "Redis replied: " + reply.text
                                   : std::string("Redis answered a charge in an unexpected form");
      return out;
    }
    out.applied.push_back({batch[i].number, batch[i].scope, parse_count(charge->total), charge->repaired});
  }
  if (result.error) {
    out.error = std::move(result.error);
    out.drop = true;
  }
  return out;
}

// Runs `op` (the network steps; nothing on success, else why the connection
// must go) on the callers' connection, opening it when needed. Called with
// `query_mu` held, never `mu`.
template <class Op> std::optional<std::string> RedisLedger::Shared::on_query_conn(Op op) {
  bool was_open = query_conn.has_value();
  for (int round = 0; round < 2; ++round) {
    if (!query_conn) {
      auto conn = RedisConnection::open(api, url, options.timeout);
      if (!conn) return std::move(conn).error();
      query_conn.emplace(std::move(*conn));
    }
    auto failure = op(*query_conn);
    if (!failure) return std::nullopt;
    query_conn.reset();
    // A connection that served before may have been dropped by the server
    // (a restart, an idle timeout): one fresh one and one more try.
    if (!was_open || round == 1) return failure;
  }
  return std::nullopt;
}

namespace {

// Logging from the ledgers' threads, which are never joined, stops for good
// at the end of the process (drain_all): a thread still waiting to log when
// the interpreter finalises would be ended by it in the middle of our code.
std::atomic<bool> g_quiet{false};
std::atomic<int> g_emitting{0}; // ledger logging calls in flight

} // namespace

void RedisLedger::Shared::emit(const Notices& notices) const {
  ++g_emitting;
  struct Done {
    ~Done() { --g_emitting; }
  } done;
  if (g_quiet) return;
  std::string where = url.host + ":" + std::to_string(url.port);
  if (notices.outage)
    diag::warn(kTarget,
               "Redis ledger unavailable: charges are kept in a local queue and applied when it returns; "
               "budget checks use the last known spend",
               {{"server", std::string_view(where)}, {"error", std::string_view(*notices.outage)}});
  if (notices.restored)
    diag::emit(diag::Level::info, kTarget, "Redis ledger reachable again: queued charges applied",
               {{"server", std::string_view(where)}, {"charges", *notices.restored}});
  if (notices.refused)
    diag::warn(kTarget, "Redis ledger read refused: answered from the last known spend",
               {{"server", std::string_view(where)}, {"error", std::string_view(*notices.refused)}});
  for (const std::string& scope : notices.repaired)
    diag::emit(diag::Level::error, kTarget,
               "Redis ledger spend was not a decimal count: it starts again from this charge",
               {{"server", std::string_view(where)}, {"scope", std::string_view(scope)}});
  for (const auto& [kind, scope] : notices.unreadable)
    diag::emit(diag::Level::error, kTarget,
               kind == "limit" ? "Redis ledger limit is not a decimal count: checks on the scope are refused "
                                 "until it is set again"
                               : "Redis ledger spend is not a decimal count: the next charge starts it again",
               {{"server", std::string_view(where)}, {"scope", std::string_view(scope)}});
  for (const ChargeQueue::Waiting& w : notices.dropped)
    diag::warn(kTarget, "Redis ledger closed with charges it could not apply",
               {{"server", std::string_view(where)},
                {"scope", std::string_view(w.scope)},
                {"charges", w.charges},
                {"tokens", w.tokens}});
}

Result<std::unique_ptr<RedisLedger>, std::string> RedisLedger::open(RedisUrl url, std::string prefix,
                                                                    RedisLedgerOptions options) {
  auto api = hiredis();
  if (!api) return unexpected(api.error());
  auto shared = std::make_shared<Shared>(**api, std::move(url), std::move(prefix), options);
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    std::erase_if(r.ledgers, [](const std::weak_ptr<Shared>& w) { return w.expired(); });
    r.ledgers.push_back(shared);
  }
  std::optional<std::string> failure;
  {
    std::lock_guard query(*shared->query_mu);
    failure = shared->on_query_conn([](RedisConnection&) { return std::optional<std::string>(); });
  }
  Notices notices;
  if (failure) {
    std::lock_guard lock(shared->mu);
    shared->fail_locked(std::move(*failure), notices);
  }
  shared->emit(notices);
  return std::unique_ptr<RedisLedger>(new RedisLedger(std::move(shared)));
}

RedisLedger::~RedisLedger() {
  drain(s_->options.close_timeout);
  {
    std::lock_guard lock(s_->mu);
    s_->stop = true;
  }
  s_->work.notify_all();
}

void RedisLedger::drain(std::chrono::milliseconds timeout) { s_->drain(timeout); }

void RedisLedger::Shared::drain(std::chrono::milliseconds timeout) {
  Shared& s = *this;
  Notices notices;
  {
    std::unique_lock lock(s.mu);
    s.after_fork_locked();
    if (!s.idle_locked()) {
      ++s.draining;
      ++s.drains;
      s.start_locked();
      s.work.notify_one();
      s.caught_up.wait_for(lock, timeout, [&] { return s.idle_locked(); });
      --s.draining;
    }
    if (!s.charges.empty()) {
      notices.dropped = s.charges.waiting();
      s.charges.drop_all();
    }
  }
  s.emit(notices);
}

void RedisLedger::drain_all() {
  std::vector<std::shared_ptr<Shared>> ledgers;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    for (const auto& w : r.ledgers)
      if (auto s = w.lock()) ledgers.push_back(std::move(s));
  }
  for (const auto& s : ledgers)
    s->drain(s->options.close_timeout);
  g_quiet = true;
  // A logging call that began before waits for the GIL, which our caller has
  // released: let it finish (for a bounded time).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (g_emitting > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void RedisLedger::set_limit(std::string_view scope, std::uint64_t limit) {
  Shared& s = *s_;
  Notices notices;
  std::unique_lock lock(s.mu);
  s.after_fork_locked();
  s.limit_seen[std::string(scope)] = limit;
  s.bad_limits.erase(std::string(scope));
  // Behind earlier limits still waiting, or during an outage: the sending
  // thread writes it, in order.
  if (s.outage || !s.limit_writes.empty()) {
    s.limit_writes[std::string(scope)] = limit;
    s.start_locked();
    s.work.notify_one();
    return;
  }
  std::mutex* query_mu = s.query_mu.get();
  std::string k = s.key("limit", scope), v = std::to_string(limit);
  lock.unlock();
  std::optional<std::string> failure, refused;
  {
    std::lock_guard query(*query_mu);
    failure = s.on_query_conn([&](RedisConnection& conn) -> std::optional<std::string> {
      auto reply = conn.command({"SET", k, v});
      if (!reply) return std::move(reply).error();
      if (reply->is_error()) refused = "Redis replied: " + reply->text;
      return std::nullopt;
    });
  }
  lock.lock();
  if (failure || refused) {
    s.limit_writes.try_emplace(std::string(scope), limit);
    if (failure)
      s.fail_locked(std::move(*failure), notices);
    else {
      s.start_locked();
      s.work.notify_one();
    }
  }
  lock.unlock();
  s.emit(notices);
}

namespace {

// A scope as read from the server in one step: its limit, its spend, and
// the mark of this ledger's charges.
struct ServerView {
  Stored limit, spent;
  std::uint64_t mark = 0;
};

// The scope's limit and spend: from the server when it is reachable, plus
// this ledger's charges it has not applied.
struct Reading {
  std::optional<std::uint64_t> limit;
  bool refused = false; // the stored limit is no count
  std::uint64_t spent = 0;
};

Reading read_scope(RedisLedger::Shared& s, std::string_view scope) {
  Notices notices;
  std::unique_lock lock(s.mu);
  s.after_fork_locked();
  // Up to three reads: a charge applied between the read and the lock shows
  // as a mark behind the charges acknowledged, and the read is made again.
  for (int attempt = 0; attempt < 3 && !s.outage; ++attempt) {
    std::mutex* query_mu = s.query_mu.get();
    std::string limit_key = s.key("limit", scope), spent_key = s.key("spent", scope),
                mark_key = s.key("charged", s.id);
    lock.unlock();
    std::optional<ServerView> view;
    std::optional<std::string> failure, refused;
    {
      std::lock_guard query(*query_mu);
      failure = s.on_query_conn([&](RedisConnection& conn) -> std::optional<std::string> {
        auto reply = conn.command({"MGET", limit_key, spent_key, mark_key});
        if (!reply) return std::move(reply).error();
        if (reply->kind != RedisReply::Kind::array || reply->elements.size() != 3) {
          refused = reply->is_error() ? "Redis replied: " + reply->text : std::string("unexpected reply");
          return std::nullopt;
        }
        view.emplace();
        view->limit = stored(reply->elements[0]);
        view->spent = stored(reply->elements[1]);
        view->mark = stored(reply->elements[2]).count.value_or(0);
        return std::nullopt;
      });
    }
    lock.lock();
    if (failure) {
      s.fail_locked(std::move(*failure), notices);
      break;
    }
    if (refused) notices.refused = std::move(refused);
    if (!view) break;
    if (view->mark < s.charges.last_applied()) continue;
    std::string name(scope);
    auto note_unreadable = [&](std::string_view kind, bool unreadable) {
      std::string tag = std::string(kind) + ":" + name;
      if (!unreadable) {
        s.reported.erase(tag);
      } else if (s.reported.insert(tag).second) {
        notices.unreadable.emplace_back(kind, name);
      }
    };
    note_unreadable("limit", view->limit.unreadable);
    note_unreadable("spent", view->spent.unreadable);
    if (view->limit.unreadable) {
      s.bad_limits.insert(name);
    } else {
      s.bad_limits.erase(name);
      s.limit_seen[name] = view->limit.count;
    }
    if (!view->spent.unreadable) {
      // Our charges up to the mark are in the server's count already.
      std::uint64_t ours = s.charges.pending(scope), unapplied = s.charges.pending_after(scope, view->mark);
      std::uint64_t server = view->spent.count.value_or(0);
      std::uint64_t in_count = ours - unapplied;
      s.spent_seen[name] = server > in_count ? server - in_count : 0;
    }
    break;
  }
  Reading out;
  // A limit set here and not yet written wins over what the server holds.
  if (auto w = s.limit_writes.find(scope); w != s.limit_writes.end()) {
    out.limit = w->second;
  } else {
    out.refused = s.bad_limits.find(scope) != s.bad_limits.end();
    if (auto seen = s.limit_seen.find(scope); seen != s.limit_seen.end()) out.limit = seen->second;
  }
  out.spent = sat_add(count_in(s.spent_seen, scope), s.charges.pending(scope));
  lock.unlock();
  s.emit(notices);
  return out;
}

} // namespace

Result<Ok, BudgetExceeded> RedisLedger::check(std::string_view scope, std::uint64_t add) {
  Reading r = read_scope(*s_, scope);
  if (r.refused) return unexpected(BudgetExceeded{std::string(scope), 0, r.spent, add});
  if (!r.limit || sat_add(r.spent, add) <= *r.limit) return Ok{};
  return unexpected(BudgetExceeded{std::string(scope), *r.limit, r.spent, add});
}

std::uint64_t RedisLedger::spent(std::string_view scope) { return read_scope(*s_, scope).spent; }

void RedisLedger::record(std::string_view scope, std::uint64_t tokens) {
  if (tokens == 0) return; // changes no count
  Shared& s = *s_;
  std::lock_guard lock(s.mu);
  s.after_fork_locked();
  s.charges.push(scope, tokens);
  s.start_locked();
  s.work.notify_one();
}

std::size_t RedisLedger::pending_charges() const {
  std::lock_guard lock(s_->mu);
  return s_->charges.size();
}

bool RedisLedger::connected() const {
  std::lock_guard lock(s_->mu);
  return !s_->outage;
}

} // namespace korvel::ledger
