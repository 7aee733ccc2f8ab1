#include "ledger/redis_ledger.h"

#include "core/diag.h"
#include "core/saturating.h"
#include "ledger/charge_script.h"

#include <charconv>
#include <cstdio>
#include <random>
#include <unistd.h>
#include <vector>

namespace korvel::ledger {

namespace {

constexpr std::string_view kTarget = "korvel.ledger";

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

// A stored count: nothing for a missing key, an error for anything that is
// not a decimal count.
Result<std::optional<std::uint64_t>, std::string> stored_count(const RedisReply& reply) {
  if (reply.kind == RedisReply::Kind::nil) return std::optional<std::uint64_t>();
  if (reply.kind == RedisReply::Kind::string)
    if (auto n = parse_count(reply.text)) return std::optional<std::uint64_t>(*n);
  if (reply.is_error()) return unexpected("Redis replied: " + reply.text);
  return unexpected(std::string("Redis holds a ledger value that is not a decimal count"));
}

std::uint64_t count_in(const std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>>& map,
                       std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? 0 : it->second;
}

} // namespace

Result<std::unique_ptr<RedisLedger>, std::string> RedisLedger::open(RedisUrl url, std::string prefix,
                                                                    RedisLedgerOptions options) {
  auto api = hiredis();
  if (!api) return unexpected(api.error());
  std::unique_ptr<RedisLedger> ledger(new RedisLedger(**api, std::move(url), std::move(prefix), options));
  Notices notices;
  {
    std::lock_guard lock(ledger->mu_);
    ledger->connect_locked(notices);
  }
  ledger->emit(notices);
  return ledger;
}

RedisLedger::RedisLedger(const Hiredis& api, RedisUrl url, std::string prefix, RedisLedgerOptions options)
    : api_(api), url_(std::move(url)), prefix_(std::move(prefix)), options_(options), pid_(getpid()),
      id_(random_id()), charges_(options.max_queued, options.batch) {}

RedisLedger::~RedisLedger() {
  {
    std::unique_lock lock(mu_);
    if (getpid() != pid_) {
      (void)worker_.release(); // the thread runs in the parent only
      worker_running_ = false;
    } else if (!idle_locked()) {
      // A closing ledger gives its queue a last chance, for a bounded time.
      start_worker_locked();
      wake_.wait_for(lock, options_.close_timeout, [this] { return idle_locked() || !worker_running_; });
    }
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_ && worker_->joinable()) worker_->join();
}

std::string RedisLedger::key(std::string_view kind, std::string_view name) const {
  std::string out;
  out.reserve(prefix_.size() + kind.size() + 1 + name.size());
  out.append(prefix_).append(kind).append(":").append(name);
  return out;
}

void RedisLedger::emit(const Notices& notices) const {
  std::string where = url_.host + ":" + std::to_string(url_.port);
  if (notices.outage)
    diag::warn(kTarget,
               "Redis ledger unavailable: charges are kept in a local queue and applied when it returns; "
               "budget checks use the last known spend",
               {{"server", std::string_view(where)}, {"error", std::string_view(*notices.outage)}});
  if (notices.restored)
    diag::emit(diag::Level::info, kTarget, "Redis ledger reachable again: queued charges applied",
               {{"server", std::string_view(where)}, {"charges", *notices.restored}});
}

void RedisLedger::after_fork_locked(Notices& notices) {
  if (getpid() == pid_) return;
  // Everything but the settings and the last known values belongs to the
  // parent: its worker thread, its socket (closing our copy of the descriptor
  // leaves the parent's open), its queue, and its id, which a second process
  // must not reuse or the mark would swallow the charges of one of them.
  pid_ = getpid();
  (void)worker_.release();
  worker_running_ = false;
  conn_.reset();
  charges_.clear();
  limit_writes_.clear();
  id_ = random_id();
  outage_ = false;
  connect_locked(notices);
}

std::optional<std::string> RedisLedger::open_connection_locked() {
  auto conn = RedisConnection::open(api_, url_, options_.timeout);
  if (!conn) return std::move(conn).error();
  auto sha = load_charge_script(*conn);
  if (!sha) return std::move(sha).error();
  conn_.emplace(std::move(*conn));
  script_sha_ = std::move(*sha);
  return std::nullopt;
}

bool RedisLedger::connect_locked(Notices& notices) {
  if (auto failure = open_connection_locked()) {
    fail_locked(std::move(*failure), notices);
    return false;
  }
  if (!idle_locked()) start_worker_locked();
  return true;
}

template <class Op> void RedisLedger::run_locked(Op op, Notices& notices) {
  if (!conn_) return;
  auto failure = op();
  if (!failure) return;
  conn_.reset();
  // The first failure after a quiet spell is most often a connection the
  // server has dropped (a restart, an idle timeout): one fresh connection
  // and one more try before calling it an outage. Retrying is safe for
  // charges too: the mark skips one that was applied but not acknowledged.
  if (!open_connection_locked()) failure = op();
  if (failure) fail_locked(std::move(*failure), notices);
}

void RedisLedger::fail_locked(std::string reason, Notices& notices) {
  conn_.reset();
  if (!outage_) {
    outage_ = true;
    replayed_ = 0;
    notices.outage = std::move(reason);
  }
  start_worker_locked();
}

void RedisLedger::start_worker_locked() {
  if (worker_running_ || stop_) return;
  // A worker that has finished has already let go of the mutex; joining it
  // waits at most for its last log line.
  if (worker_ && worker_->joinable()) worker_->join();
  worker_running_ = true;
  try {
    worker_ = std::make_unique<std::thread>([this] { worker_loop(); });
  } catch (...) {
    // No thread: the queue waits for the next call that finds a connection.
    worker_running_ = false;
  }
}

void RedisLedger::worker_loop() {
  std::chrono::milliseconds backoff = options_.retry_min;
  std::unique_lock lock(mu_);
  while (!stop_) {
    Notices notices;
    // A failed round reports, then waits longer each time before the next.
    auto back_off = [&](std::string error) {
      fail_locked(std::move(error), notices);
      lock.unlock();
      emit(notices);
      lock.lock();
      wake_.wait_for(lock, backoff, [this] { return stop_; });
      backoff = std::min(backoff * 2, options_.retry_max);
    };
    if (!conn_) {
      // Connect without the mutex: callers keep answering from local state.
      lock.unlock();
      auto conn = RedisConnection::open(api_, url_, options_.timeout);
      Result<std::string, std::string> sha = unexpected(std::string());
      if (conn) sha = load_charge_script(*conn);
      lock.lock();
      if (stop_) break;
      if (!conn || !sha) {
        back_off(conn ? std::move(sha).error() : std::move(conn).error());
        continue;
      }
      conn_.emplace(std::move(*conn));
      script_sha_ = std::move(*sha);
    }
    auto failure = write_limits_locked();
    if (!failure) failure = send_batch_locked();
    if (failure) {
      // Refused on a live connection (a value that is no count, say): wait
      // as after a failed connect rather than hammer the server.
      back_off(std::move(*failure));
      continue;
    }
    backoff = options_.retry_min;
    if (idle_locked()) {
      if (outage_) {
        outage_ = false;
        notices.restored = replayed_;
      }
      worker_running_ = false;
      lock.unlock();
      wake_.notify_all();
      emit(notices);
      return;
    }
    lock.unlock();
    emit(notices);
    lock.lock();
  }
  worker_running_ = false;
  lock.unlock();
  wake_.notify_all();
}

std::optional<std::string> RedisLedger::write_limits_locked() {
  while (!limit_writes_.empty()) {
    auto it = limit_writes_.begin();
    std::string k = key("limit", it->first), value = std::to_string(it->second);
    auto reply = conn_->command({"SET", k, value});
    if (!reply) return std::move(reply).error();
    if (reply->is_error()) return "Redis replied: " + reply->text;
    limit_writes_.erase(it);
  }
  return std::nullopt;
}

std::optional<std::string> RedisLedger::send_batch_locked() {
  std::size_t n = charges_.next_batch();
  if (n == 0) return std::nullopt;
  std::string mark = key("charged", id_), ttl = std::to_string(options_.mark_ttl_secs),
              first = std::to_string(charges_[0].number);
  std::vector<std::string> spend_keys, numbers, tokens;
  spend_keys.reserve(n);
  numbers.reserve(n);
  tokens.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    spend_keys.push_back(key("spent", charges_[i].scope));
    numbers.push_back(std::to_string(charges_[i].number));
    tokens.push_back(std::to_string(charges_[i].tokens));
  }
  std::vector<RedisCommand> commands;
  commands.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    commands.push_back(charge_command(script_sha_, spend_keys[i], mark, numbers[i], tokens[i], ttl, first));
  auto result = conn_->pipeline(commands);
  for (const RedisReply& reply : result.replies) {
    if (lost_charge_script(reply)) {
      // The server lost its scripts (a restart, SCRIPT FLUSH): load it again;
      // the charges from here on are sent again, which the mark makes safe.
      auto sha = load_charge_script(*conn_);
      if (!sha) return std::move(sha).error();
      script_sha_ = std::move(*sha);
      return std::nullopt;
    }
    if (reply.is_error()) return "Redis replied: " + reply.text;
    auto total = parse_count(reply.text);
    if (reply.kind != RedisReply::Kind::string || !total)
      return std::string("Redis holds a ledger value that is not a decimal count");
    spent_seen_[charges_[0].scope] = *total;
    if (outage_) ++replayed_;
    charges_.pop_applied();
  }
  return result.error;
}

std::uint64_t RedisLedger::local_spent_locked(std::string_view scope) const {
  return sat_add(count_in(spent_seen_, scope), charges_.pending(scope));
}

void RedisLedger::set_limit(std::string_view scope, std::uint64_t limit) {
  Notices notices;
  {
    std::lock_guard lock(mu_);
    after_fork_locked(notices);
    limit_seen_[std::string(scope)] = limit;
    limit_writes_[std::string(scope)] = limit;
    if (conn_ && !worker_running_)
      run_locked([this] { return write_limits_locked(); }, notices);
    else
      start_worker_locked();
  }
  emit(notices);
}

Result<Ok, BudgetExceeded> RedisLedger::check(std::string_view scope, std::uint64_t add) {
  Notices notices;
  std::optional<std::uint64_t> limit;
  std::uint64_t already = 0;
  {
    std::lock_guard lock(mu_);
    after_fork_locked(notices);
    std::string limit_key = key("limit", scope), spent_key = key("spent", scope);
    run_locked(
        [&]() -> std::optional<std::string> {
          auto reply = conn_->command({"MGET", limit_key, spent_key});
          if (!reply) return std::move(reply).error();
          if (reply->kind != RedisReply::Kind::array || reply->elements.size() != 2)
            return "Redis replied: " + reply->text;
          auto l = stored_count(reply->elements[0]);
          auto s = stored_count(reply->elements[1]);
          if (!l) return l.error();
          if (!s) return s.error();
          limit_seen_[std::string(scope)] = *l;
          spent_seen_[std::string(scope)] = s->value_or(0);
          return std::nullopt;
        },
        notices);
    // A limit set here and not yet written wins over what the server holds.
    if (auto w = limit_writes_.find(scope); w != limit_writes_.end())
      limit = w->second;
    else if (auto seen = limit_seen_.find(scope); seen != limit_seen_.end())
      limit = seen->second;
    already = local_spent_locked(scope);
  }
  emit(notices);
  if (!limit || sat_add(already, add) <= *limit) return Ok{};
  return unexpected(BudgetExceeded{std::string(scope), *limit, already, add});
}

std::uint64_t RedisLedger::spent(std::string_view scope) {
  Notices notices;
  std::uint64_t total = 0;
  {
    std::lock_guard lock(mu_);
    after_fork_locked(notices);
    std::string spent_key = key("spent", scope);
    run_locked(
        [&]() -> std::optional<std::string> {
          auto reply = conn_->command({"GET", spent_key});
          if (!reply) return std::move(reply).error();
          auto count = stored_count(*reply);
          if (!count) return count.error();
          spent_seen_[std::string(scope)] = count->value_or(0);
          return std::nullopt;
        },
        notices);
    total = local_spent_locked(scope);
  }
  emit(notices);
  return total;
}

void RedisLedger::record(std::string_view scope, std::uint64_t tokens) {
  if (tokens == 0) return; // changes no count: no round trip
  Notices notices;
  {
    std::lock_guard lock(mu_);
    after_fork_locked(notices);
    charges_.push(scope, tokens);
    // With the worker idle and a connection up, the queue held nothing before
    // this charge: send it now, so a caller that returns has been counted.
    if (conn_ && !worker_running_) {
      run_locked([this] { return send_batch_locked(); }, notices);
      if (!idle_locked()) start_worker_locked();
    } else {
      start_worker_locked();
    }
  }
  emit(notices);
}

std::size_t RedisLedger::pending_charges() const {
  std::lock_guard lock(mu_);
  return charges_.size();
}

bool RedisLedger::connected() const {
  std::lock_guard lock(mu_);
  return conn_.has_value();
}

} // namespace korvel::ledger
