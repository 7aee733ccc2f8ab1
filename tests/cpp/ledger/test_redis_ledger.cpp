// The shared ledger against a real redis-server started on a free loopback
// port (skipped when the Debian package is not installed).
#include "core/diag.h"
#include "core/saturating.h"
#include "ledger/hiredis_library.h"
#include "ledger/redis_connection.h"
#include "ledger/redis_ledger.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace korvel::ledger {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRedisServer = "/usr/bin/redis-server";

std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

template <class F> bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A redis-server child without persistence; stopped with the fixture.
class RedisLedgerTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (access(kRedisServer, X_OK) != 0) GTEST_SKIP() << "redis-server is not installed";
    url_.host = "127.0.0.1";
    url_.port = free_port();
    api_ = *hiredis();
  }
  void TearDown() override {
    stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // With `persist`, every write is in the append-only file before the reply,
  // so a killed and restarted server keeps everything it acknowledged.
  void start(bool persist = false) {
    std::string port = std::to_string(url_.port);
    if (persist && dir_.empty()) {
      char dir[] = "/tmp/korvel-redis-XXXXXX";
      ASSERT_NE(mkdtemp(dir), nullptr);
      dir_ = dir;
    }
    // posix_spawn rather than fork: the process may have threads running.
    std::vector<std::string> args = {kRedisServer,
                                     "--port",
                                     port,
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     persist ? "yes" : "no",
                                     "--appendfsync",
                                     "always",
                                     "--dir",
                                     persist ? dir_ : "/tmp",
                                     "--loglevel",
                                     "warning",
                                     "--logfile",
                                     "/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, kRedisServer, nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(eventually([&] { return RedisConnection::open(*api_, url_, 200ms).has_value(); }));
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  RedisReply raw(const RedisCommand& command) {
    auto conn = RedisConnection::open(*api_, url_, 1s);
    EXPECT_TRUE(conn);
    auto reply = conn->command(command);
    EXPECT_TRUE(reply);
    return *reply;
  }
  std::unique_ptr<RedisLedger> open(RedisLedgerOptions options = {}) {
    options.retry_min = 10ms;
    options.retry_max = 50ms;
    auto ledger = RedisLedger::open(url_, "t:", options);
    EXPECT_TRUE(ledger);
    return std::move(*ledger);
  }

  RedisUrl url_;
  const Hiredis* api_ = nullptr;
  pid_t pid_ = -1;
  std::string dir_;
};

TEST_F(RedisLedgerTest, ChargesPastTheQueueBoundFoldPerScopeAndAllArriveOnce) {
  RedisLedgerOptions options;
  options.max_queued = 4;
  options.batch = 3;
  auto ledger = open(options); // nothing listens yet: an outage from the start
  EXPECT_FALSE(ledger->connected());
  std::uint64_t a = 0, b = 0;
  for (std::uint64_t i = 1; i <= 30; ++i) {
    ledger->record(i % 2 ? "a" : "b", i);
    (i % 2 ? a : b) += i;
  }
  ledger->record("huge", kU64Max - 1);
  ledger->record("huge", 7);
  EXPECT_EQ(ledger->pending_charges(), 4u + 3u); // four queued one by one, three scopes folded
  EXPECT_EQ(ledger->spent("a"), a);
  ledger->set_limit("a", a);
  EXPECT_TRUE(ledger->check("a", 0).has_value());
  EXPECT_FALSE(ledger->check("a", 1).has_value());

  start();
  ASSERT_TRUE(eventually([&] { return ledger->pending_charges() == 0; }));
  EXPECT_EQ(raw({"GET", "t:spent:a"}).text, std::to_string(a));
  EXPECT_EQ(raw({"GET", "t:spent:b"}).text, std::to_string(b));
  EXPECT_EQ(raw({"GET", "t:spent:huge"}).text, std::to_string(kU64Max));
  EXPECT_EQ(raw({"GET", "t:limit:a"}).text, std::to_string(a));
  EXPECT_EQ(ledger->spent("b"), b);
}

TEST_F(RedisLedgerTest, AddsDecimalCountsExactlyAndSurvivesAScriptFlush) {
  start();
  auto ledger = open();
  ASSERT_TRUE(ledger->connected());
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {999'999'999'999, 1},               // carry through every digit
      {(1ull << 53) + 1, 1},              // past what a double holds
      {9'223'372'036'854'775'807ull, 1},  // past INCRBY's ceiling
      {18'446'744'073'709'551'614ull, 1}, // up to 2^64 - 1 exactly
      {18'446'744'073'709'551'615ull, 1}, // and no further
  };
  int n = 0;
  for (auto [first, second] : cases) {
    std::string scope = "s" + std::to_string(n++);
    ledger->record(scope, first);
    raw({"SCRIPT", "FLUSH"}); // the next charge meets NOSCRIPT and loads the script again
    ledger->record(scope, second);
    ASSERT_TRUE(eventually([&] { return ledger->pending_charges() == 0; }));
    EXPECT_EQ(ledger->spent(scope), sat_add(first, second)) << scope;
  }
}

TEST_F(RedisLedgerTest, ASpendThatIsNoCountStartsAgainAndHoldsUpNothing) {
  start();
  auto ledger = open();
  raw({"SET", "t:spent:x", "not a number"});
  ledger->record("x", 5);
  ledger->record("x", 6);
  ledger->record("y", 7); // in the same pipeline, after the repaired one
  ASSERT_TRUE(eventually([&] { return ledger->pending_charges() == 0; }));
  EXPECT_EQ(raw({"GET", "t:spent:x"}).text, "11");
  EXPECT_EQ(raw({"GET", "t:spent:y"}).text, "7");
  EXPECT_TRUE(ledger->connected());
}

TEST_F(RedisLedgerTest, ReadsAddTheChargesTheServerHasNotApplied) {
  start();
  auto ledger = open();
  auto peer = open();
  for (int i = 0; i < 200; ++i) {
    ledger->record("s", 1);
    peer->record("s", 2);
    // Never less than what each has charged, never more than both together.
    std::uint64_t seen = ledger->spent("s");
    EXPECT_GE(seen, static_cast<std::uint64_t>(i + 1));
    EXPECT_LE(seen, static_cast<std::uint64_t>(3 * (i + 1)));
  }
  ASSERT_TRUE(eventually([&] { return ledger->pending_charges() == 0 && peer->pending_charges() == 0; }));
  EXPECT_EQ(ledger->spent("s"), 600u);
  EXPECT_EQ(peer->spent("s"), 600u);
}

// The module's logging needs the GIL, which the thread closing a ledger may
// hold: closing must never wait for a sending thread that is waiting to log.
TEST_F(RedisLedgerTest, ClosingNeverWaitsForASendingThreadThatWaitsToLog) {
  static std::recursive_mutex gil; // reentrant, as the GIL is for its holder
  diag::set_sink([](diag::Level, std::string_view, std::string_view, std::initializer_list<diag::Field>) {
    std::lock_guard hold(gil);
  });
  start();
  auto ledger = open();
  auto closing = std::async(std::launch::async, [&] {
    stop();
    ledger->record("a", 2); // queued; the thread fails and logs an outage
    if (!eventually([&] { return !ledger->connected(); })) return;
    std::this_thread::sleep_for(100ms);
    std::lock_guard hold(gil);
    start();
    // The thread replays the queue, then waits for `gil` to log that the
    // server is back.
    if (!eventually([&] { return ledger->pending_charges() == 0; })) return;
    std::this_thread::sleep_for(50ms);
    ledger.reset();
  });
  bool closed = closing.wait_for(10s) == std::future_status::ready;
  if (closed) closing.get();
  diag::set_sink(nullptr);
  ASSERT_TRUE(closed) << "closing the ledger waited for its sending thread";
  EXPECT_EQ(ledger, nullptr);
  EXPECT_EQ(raw({"GET", "t:spent:a"}).text, "2");
}

TEST_F(RedisLedgerTest, ClosingReplaysTheQueueWhenTheServerIsBack) {
  start();
  auto ledger = open();
  ledger->record("c", 1);
  ASSERT_TRUE(eventually([&] { return ledger->pending_charges() == 0; }));
  stop();
  ledger->record("c", 2);
  ledger->record("c", 3);
  start();
  ledger.reset(); // closing waits for the queue
  // This server keeps nothing across a restart: only the queued 2 + 3 are there.
  EXPECT_EQ(raw({"GET", "t:spent:c"}).text, "5");
}

} // namespace
} // namespace korvel::ledger

namespace korvel::ledger {
namespace {

TEST_F(RedisLedgerTest, ThreadsChargeThroughARestartAndNothingIsLostOrDoubled) {
  start(/*persist=*/true);
  auto ledger = open();
  constexpr int kThreads = 4, kCharges = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCharges; ++i) {
        ledger->record("shared", static_cast<std::uint64_t>(t + 1));
        if (i % 10 == 0) {
          (void)ledger->check("shared", 1);
          (void)ledger->spent("shared");
        }
        std::this_thread::sleep_for(200us);
      }
    });
  std::this_thread::sleep_for(20ms);
  stop(); // mid-run
  std::this_thread::sleep_for(30ms);
  start(/*persist=*/true);
  for (auto& t : threads)
    t.join();
  const std::uint64_t total = kCharges * (1 + 2 + 3 + 4);
  ASSERT_TRUE(eventually([&] { return ledger->pending_charges() == 0; }));
  EXPECT_EQ(ledger->spent("shared"), total);
  EXPECT_EQ(raw({"GET", "t:spent:shared"}).text, std::to_string(total));
}

} // namespace
} // namespace korvel::ledger
