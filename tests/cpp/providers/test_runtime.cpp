/*
 * Tests the coroutine runtime through its public entry points: the thread count read from
 * KORVEL_RUNTIME_THREADS, start() with completion callbacks, with_deadline, CallCancel,
 * shutdown_runtime, and a forked child. Each test drives a Task either through run_sync or through
 * start(). With start(), a callback signals a promise, latch or atomic that the test thread waits
 * on. Other tests check that the runtime works again after shutdown_runtime. The fork test checks
 * that a child can build and tear down its own runtime and HTTP engine while the parent's keep
 * serving.
 */
#include "providers/http/http_client.h"
#include "providers/runtime/runtime.h"
#include "tests/cpp/support/http_test_server.h"
#include "tests/cpp/support/run_sync.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <mutex>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::run_sync;

// The variable is process-wide, so its previous value is saved and restored at the end to leave
// later tests unaffected.
TEST(Runtime, ThreadCountFromEnvironment) {
  const char* old = std::getenv("KORVEL_RUNTIME_THREADS");
  std::string saved = old ? old : "";
  // hardware_concurrency may return 0, so the max keeps the expected fallback at least one thread.
  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // Only whole numbers from 1 to 256 are expected to be taken as given. Zero, 257, non-digits,
  // trailing junk, empty, negative and unset values all expect the core count.
  std::vector<std::pair<const char*, std::size_t>> cases = {
      {"1", 1},       {"3", 3},      {"256", 256}, {"0", cores},  {"257", cores},
      {"abc", cores}, {"4x", cores}, {"", cores},  {"-2", cores}, {nullptr, cores}};
  for (auto [value, expected] : cases) {
    if (value)
      ::setenv("KORVEL_RUNTIME_THREADS", value, 1);
    else
      ::unsetenv("KORVEL_RUNTIME_THREADS");
    // The streamed text names the failing case, with the unset case shown as "(unset)".
    EXPECT_EQ(runtime_thread_count_from_env(), expected) << (value ? value : "(unset)");
  }
  if (old)
    ::setenv("KORVEL_RUNTIME_THREADS", saved.c_str(), 1);
  else
    ::unsetenv("KORVEL_RUNTIME_THREADS");
}

// Each of 2000 coroutines records its thread id after its sleeps, so the set's size bounds how
// many threads ran them.
TEST(Runtime, ManyCoroutinesWithTimersOnAFixedSetOfThreads) {
  constexpr int kCalls = 2000;
  std::atomic<int> finished{0};
  std::mutex m;
  std::set<std::thread::id> threads;
  std::latch all_done(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    // Coroutine lambdas take what they use as parameters: captures would
    // dangle once start() has returned.
    start(
        [](int n, std::mutex* mu, std::set<std::thread::id>* seen) -> Task<int> {
          // The two delays vary with n: for example, n=4 sleeps 4 ms and then 2 ms, so timers fire
          // in mixed order.
          co_await sleep_for(std::chrono::milliseconds(n % 7));
          co_await sleep_for(std::chrono::milliseconds((n * 3) % 5));
          {
            std::lock_guard lock(*mu);
            seen->insert(std::this_thread::get_id());
          }
          co_return n;
        }(i, &m, &threads),
        [&, i](std::exception_ptr e, std::optional<int> v) {
          // A call counts only with no exception and a result equal to its own index, so a lost or
          // swapped result lowers the count.
          if (!e && v == i) ++finished;
          all_done.count_down();
        });
  }
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (finished.load() < kCalls && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // The latch counts every callback, failed ones included, so the set is read only after every
  // insert has finished.
  all_done.wait();
  EXPECT_EQ(finished.load(), kCalls);
  // Using fewer threads than the pool is allowed; this check is only an upper bound.
  EXPECT_LE(threads.size(), runtime().thread_count()) << "no thread per call";
}

TEST(Runtime, WithDeadline) {
  auto fast = run_sync(with_deadline(
      []() -> Task<int> {
        co_await sleep_for(1ms);
        co_return 7;
      }(),
      5s));
  // The 1 ms task beats the 5 s deadline, so its value comes through.
  EXPECT_EQ(fast, 7);

  std::atomic<bool> unwound{false};
  // The destructor runs only when the coroutine frame is destroyed, so the flag shows that the
  // losing task was unwound.
  struct SetOnExit {
    std::atomic<bool>& flag;
    ~SetOnExit() { flag = true; }
  };
  auto began = std::chrono::steady_clock::now();
  auto slow = run_sync(with_deadline(
      [&]() -> Task<int> {
        SetOnExit guard{unwound};
        co_await sleep_for(30s);
        co_return 1;
      }(),
      50ms));
  // The 50 ms deadline wins, so the result is empty.
  EXPECT_FALSE(slow);
  EXPECT_TRUE(unwound.load()) << "the losing task has finished unwinding when the race returns";
  // Finishing in under 5 s shows that the 30 s sleep was cut short and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST(Runtime, CancelStopsAStartedCall) {
  std::promise<bool> result;
  CallCancel call = start(
      []() -> Task<int> {
        co_await sleep_for(30s);
        co_return 1;
      }(),
      [&](std::exception_ptr e, std::optional<int>) { result.set_value(e != nullptr); });
  call.cancel();
  call.cancel(); // twice is harmless
  auto fut = result.get_future();
  // The ASSERT stops the test here, so get() is never reached on a future that did not become
  // ready.
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  call.cancel(); // and after completion too
}

TEST(Runtime, ShutdownThenUseAgain) {
  EXPECT_EQ(run_sync([]() -> Task<int> { co_return 1; }()), 1);
  // A call still suspended at shutdown is destroyed, not resumed.
  std::atomic<bool> destroyed{false};
  struct SetOnExit {
    std::atomic<bool>& flag;
    ~SetOnExit() { flag = true; }
  };
  start(
      [](std::atomic<bool>* flag) -> Task<void> {
        SetOnExit guard{*flag};
        co_await sleep_for(30s);
      }(&destroyed),
      [](std::exception_ptr) {});
  // The 20 ms pause lets the coroutine reach its sleep, so shutdown finds it suspended.
  std::this_thread::sleep_for(20ms);
  shutdown_runtime();
  EXPECT_TRUE(destroyed.load());
  shutdown_runtime(); // twice is harmless
  // The runtime serves calls again after a shutdown.
  EXPECT_EQ(run_sync([]() -> Task<int> { co_return 2; }()), 2);
}

TEST(Runtime, ForkedChildBuildsItsOwnRuntimeAndEngine) {
  testing::TestServer server(
      [](const testing::ReceivedRequest& r, testing::Connection& c) { c.respond(200, "pong:" + r.body); });
  HttpClient client;
  HttpRequest req;
  req.url = server.url();
  req.body = "parent";
  auto before = run_sync(client.post(req));
  ASSERT_TRUE(before);
  ASSERT_EQ(before->body, "pong:parent");

  // After fork the child has only the forking thread, so it spawns work on its own strand.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: same client object (its pool was the parent's), new runtime.
    int code = 0;
    auto fut = asio::co_spawn(new_strand(),
                              detail::as_optional([](HttpClient c, std::string url) -> Task<std::string> {
                                co_await sleep_for(1ms);
                                HttpRequest r;
                                r.url = std::move(url);
                                r.body = "child";
                                auto res = co_await c.post(std::move(r));
                                co_return res ? res->body : res.error().message;
                              }(client, server.url())),
                              asio::use_future);
    // The exit code tells the parent the outcome: 2 for a timeout, 3 for a wrong body, 0 for
    // success.
    if (fut.wait_for(10s) != std::future_status::ready)
      code = 2;
    else if (*fut.get() != "pong:child")
      code = 3;
    // The engine first: its thread may still hold executors of the runtime,
    // which must not outlive the runtime's context.
    shutdown_http_engine();
    shutdown_runtime();
    ::_exit(code);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Polling with WNOHANG lets the parent enforce a 20 s limit, killing and reaping a hung child.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "child hung";
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's runtime, engine and pool are untouched by the child.
  req.body = "again";
  // A second post from the same client shows that the parent still works after the child exits.
  auto after = run_sync(client.post(req));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "pong:again");
}

} // namespace
} // namespace korvel
