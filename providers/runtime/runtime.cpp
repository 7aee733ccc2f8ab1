#include "providers/runtime/runtime.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <string_view>
#include <thread>
#include <vector>

namespace korvel {

namespace {

std::mutex g_mutex; // guards g_current and g_abandoned
Runtime* g_current = nullptr;
// Runtimes inherited across fork() are never touched again; they stay
// reachable from here so leak checkers do not flag them.
std::vector<Runtime*>* g_abandoned = nullptr;
thread_local bool t_is_worker = false;

// fork() copies only the forking thread, so a child must not use, stop or
// join the parent's workers. The lock keeps a fork from landing in the middle
// of creating the runtime; the child then forgets the inherited one.
void before_fork() { g_mutex.lock(); }
void after_fork_parent() { g_mutex.unlock(); }
void after_fork_child() {
  if (g_current) {
    if (!g_abandoned) g_abandoned = new std::vector<Runtime*>;
    g_abandoned->push_back(g_current);
    g_current = nullptr;
  }
  g_mutex.unlock();
}

void register_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
}

} // namespace

struct Runtime::Workers {
  std::vector<std::thread> threads;
};

std::size_t runtime_thread_count_from_env() noexcept {
  if (const char* v = std::getenv("KORVEL_RUNTIME_THREADS")) {
    std::string_view s(v);
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size() && n >= 1 && n <= 256) return n;
  }
  unsigned cores = std::thread::hardware_concurrency();
  return cores ? cores : 1;
}

Runtime::Runtime(std::size_t threads) : threads_(threads), workers_(std::make_unique<Workers>()) {
  work_.emplace(io_.get_executor());
  // Workers never take process signals: those belong to the host's main
  // thread (Python installs its handlers there).
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  workers_->threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_->threads.emplace_back([this] {
      t_is_worker = true;
      pthread_setname_np(pthread_self(), "korvel-rt");
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A completion handler threw; the context stays usable, keep serving.
        }
      }
    });
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Runtime::stop_and_join() noexcept {
  work_.reset();
  io_.stop();
  for (std::thread& t : workers_->threads) {
    if (!t.joinable()) continue;
    // A worker cannot join itself; it leaves the loop once stop() is seen.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
  workers_->threads.clear();
}

Runtime::~Runtime() { stop_and_join(); }

Runtime& runtime() {
  std::lock_guard lock(g_mutex);
  if (!g_current) {
    register_fork_handlers();
    g_current = new Runtime(runtime_thread_count_from_env());
  }
  return *g_current;
}

void shutdown_runtime() noexcept {
  Runtime* rt;
  {
    std::lock_guard lock(g_mutex);
    rt = g_current;
    g_current = nullptr;
  }
  if (!rt) return;
  if (t_is_worker) {
    // Called from inside the runtime: stop it but let the calling worker
    // return normally; destroying the context here would free this frame.
    rt->stop_and_join();
    std::lock_guard lock(g_mutex);
    if (!g_abandoned) g_abandoned = new std::vector<Runtime*>;
    g_abandoned->push_back(rt);
    return;
  }
  // Shutting the context down destroys the frames of suspended coroutines,
  // which releases what they own (transfers are aborted by their guards).
  rt->stop_and_join();
  rt->io_.shutdown();
  std::lock_guard lock(g_mutex);
  if (!g_abandoned) g_abandoned = new std::vector<Runtime*>;
  g_abandoned->push_back(rt);
}

asio::strand<asio::io_context::executor_type> new_strand() { return asio::make_strand(runtime().context()); }

void CallCancel::cancel() const {
  if (!state_) return;
  // Cancellation signals are not thread-safe: emit on the call's own strand.
  asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

} // namespace korvel
