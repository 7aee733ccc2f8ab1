// runtime: the one process-wide asynchronous runtime of the provider layer.
//
// An io_context run by a fixed set of worker threads (one per core unless
// KORVEL_RUNTIME_THREADS says otherwise), created on first use. Every provider
// call and stream pump is a C++20 coroutine (Task<T>) on it; nothing starts a
// thread per call or per stream. Each started call gets its own strand, so a
// call's own pieces (its awaits, the branches of a race, its cancellation)
// never run concurrently with each other while different calls run in
// parallel.
//
// Lifetime: shutdown() stops and joins the workers (meant for an atexit hook);
// the next use after it builds a new runtime. After fork() the child never
// touches the parent's threads or context: its first use builds a fresh
// runtime and the inherited one is abandoned untouched.
//
// Thread-safety: every function here may be called from any thread.
#pragma once

#include "providers/runtime/asio_compat.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace korvel {

// The coroutine type of the provider layer: one alias so signatures stay short.
template <class T> using Task = asio::awaitable<T>;

class Runtime {
public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& context() noexcept { return io_; }
  asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }
  std::size_t thread_count() const noexcept { return threads_; }

private:
  friend Runtime& runtime();
  friend void shutdown_runtime() noexcept;
  explicit Runtime(std::size_t threads);
  void stop_and_join() noexcept;

  // An io_context whose services can be shut down (pending handlers and
  // suspended coroutine frames destroyed) without being freed.
  struct Context : asio::io_context {
    using asio::io_context::shutdown;
  };

  Context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::size_t threads_;
  struct Workers;
  std::unique_ptr<Workers> workers_;
};

// The process-wide runtime, created (or re-created after fork or shutdown) on
// first use.
Runtime& runtime();

// Stops the runtime: pending work is abandoned, workers are joined, and
// coroutine frames still suspended are destroyed (their destructors run, so
// transfers they own are aborted). The context itself is kept, never freed:
// objects that outlive the runtime (a stream iterator a host keeps until
// interpreter exit, say) still hold strands of it, and a strand unlinks
// itself from its service when it goes. Safe to call twice, from an atexit
// hook, or in a forked child (where it only forgets the inherited runtime).
void shutdown_runtime() noexcept;

// Worker count chosen from KORVEL_RUNTIME_THREADS (a positive decimal number
// up to 256) or, when it is unset or not such a number, the core count.
std::size_t runtime_thread_count_from_env() noexcept;

// A new strand on the runtime: the executor one call runs on.
asio::strand<asio::io_context::executor_type> new_strand();

// Cancels a call started with start(). Copies share the call; cancel() may
// be called from any thread, any number of times, also after completion.
class CallCancel {
public:
  CallCancel() = default;
  void cancel() const;

private:
  template <class T, class Done> friend CallCancel start(Task<T> task, Done done);
  struct State {
    explicit State(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;
  };
  std::shared_ptr<State> state_;
};

namespace detail {
// co_spawn needs a default-constructible result; Result<T, E> is not one.
template <class T> Task<std::optional<T>> as_optional(Task<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}
} // namespace detail

// Starts `task` on a new strand of the runtime. `done(std::exception_ptr,
// std::optional<T>)` (or `done(std::exception_ptr)` for Task<void>) runs on a
// runtime thread when the task ends: with the value, or with the exception
// when it was cancelled (an operation_aborted system_error) or threw.
template <class T, class Done> CallCancel start(Task<T> task, Done done) {
  CallCancel handle;
  handle.state_ = std::make_shared<CallCancel::State>(new_strand());
  auto on_done = [keep = handle.state_, done = std::move(done)](auto&&... args) mutable {
    done(std::forward<decltype(args)>(args)...);
  };
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(handle.state_->strand, std::move(task),
                   asio::bind_cancellation_slot(handle.state_->signal.slot(), std::move(on_done)));
  } else {
    asio::co_spawn(handle.state_->strand, detail::as_optional(std::move(task)),
                   asio::bind_cancellation_slot(handle.state_->signal.slot(), std::move(on_done)));
  }
  return handle;
}

// Suspends the calling coroutine for `d` on its own executor.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs `task` against a deadline `d` from now. Returns the task's value, or
// nothing when the deadline came first: `on_expire()` then runs, and only
// after it is the task cancelled; it has finished unwinding before this
// returns. (A caller that must mark the task's work as cancelled before it
// unwinds, as attempt observation does, does so in `on_expire`.) Asio 1.22
// has no cancel_after, so this races a timer. The task must end promptly
// when cancelled (every wait in the provider layer does). An exception from
// the task, or the cancellation of the caller, propagates at once.
template <class T, class OnExpire>
Task<std::optional<T>> with_deadline(Task<T> task, std::chrono::steady_clock::duration d,
                                     OnExpire on_expire) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  // Says whether the deadline passed first. Losing the race is the common
  // case (once per stream chunk under an idle timeout), so it is a value,
  // not a thrown operation_aborted.
  auto expire = [](asio::steady_timer& t, OnExpire& f) -> Task<bool> {
    auto [ec] = co_await t.async_wait(asio_compat::use_tuple);
    // The wait may have completed just as this branch was cancelled (the
    // task won, or the caller was cancelled): then the deadline did not
    // pass first and nothing is marked.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (ec || state.cancelled() != asio::cancellation_type::none) co_return false;
    f();
    co_return true;
  };
  auto [order, task_error, value, timer_error, expired] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::as_optional(std::move(task)), asio_compat::deferred),
          asio::co_spawn(ex, expire(timer, on_expire), asio_compat::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (task_error) std::rethrow_exception(task_error);
    co_return std::move(value);
  }
  if (timer_error) std::rethrow_exception(timer_error);
  // The timer branch ended first without expiring: the caller is cancelled.
  if (!expired) throw std::system_error(asio::error::operation_aborted);
  co_return std::nullopt;
}

template <class T> Task<std::optional<T>> with_deadline(Task<T> task, std::chrono::steady_clock::duration d) {
  return with_deadline(std::move(task), d, [] {});
}

} // namespace korvel
