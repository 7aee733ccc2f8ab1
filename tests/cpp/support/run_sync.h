// Runs a coroutine on the provider runtime and waits for it, bounded in time
// so a hung test fails instead of stalling the suite.
#pragma once

#include "providers/runtime/runtime.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>

namespace korvel::testing {

// Completion goes through a std::promise rather than asio::use_future, whose
// system_context is torn down at exit while runtime workers still run.
template <class T> T run_sync(Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto done = std::make_shared<std::promise<std::optional<T>>>();
  auto fut = done->get_future();
  asio::co_spawn(new_strand(), detail::as_optional(std::move(task)),
                 [done](std::exception_ptr e, std::optional<T> v) {
                   if (e)
                     done->set_exception(e);
                   else
                     done->set_value(std::move(v));
                 });
  if (fut.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "run_sync: coroutine did not finish within %lld ms\n",
                 static_cast<long long>(limit.count()));
    std::abort();
  }
  return *fut.get();
}

inline void run_sync(Task<void> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::co_spawn(new_strand(), std::move(task), [done](std::exception_ptr e) {
    if (e)
      done->set_exception(e);
    else
      done->set_value();
  });
  if (fut.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "run_sync: coroutine did not finish within %lld ms\n",
                 static_cast<long long>(limit.count()));
    std::abort();
  }
  fut.get();
}

// Polls `pred` until it holds or `limit` passes.
template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

} // namespace korvel::testing
