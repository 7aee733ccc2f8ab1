// http_engine: the process-wide libcurl engine behind every HttpClient.
//
// One transfer thread owns a CURLM and sleeps in curl_multi_poll. Other
// threads never call libcurl on it: they queue commands (start, resume,
// abort, release a pool) and wake it with curl_multi_wakeup. It hands results
// back through each transfer's event channel, whose waits complete on the
// waiting coroutine's executor. A streamed body that the consumer cannot take
// yet pauses its transfer (CURL_WRITEFUNC_PAUSE); the consumer making room
// queues a resume. libcurl is never called from inside its own callbacks.
// What one transfer does on its easy handle is in curl_transfer.h.
//
// Connection pools: each HttpPool is a CURLSH sharing a connection cache (and
// DNS and TLS-session caches), created and cleaned up on the transfer thread.
//
// Lifetime: created on first use; shutdown_http_engine() aborts what is in
// flight and joins the thread. A forked child never touches the parent's
// engine or pools: it builds its own engine on first use, and a pool created
// before the fork gets a fresh share in the child.
#pragma once

#include "providers/http/curl_transfer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <curl/curl.h>
#include <memory>

namespace korvel {

class HttpEngine;

// One connection pool. Its share handle belongs to the transfer thread of the
// engine that created it; the pool releases it through that engine.
class HttpPool {
public:
  HttpPool() = default;
  HttpPool(const HttpPool&) = delete;
  HttpPool& operator=(const HttpPool&) = delete;
  ~HttpPool();

private:
  friend class HttpEngine;
  CURLSH* share_ = nullptr;     // transfer thread only
  HttpEngine* owner_ = nullptr; // the engine whose thread created share_
};

class HttpEngine {
public:
  // The process-wide engine, created (again, after fork or shutdown) on first use.
  static HttpEngine& instance();

  // Queues a transfer. If the engine has stopped, the transfer fails at once
  // with an `aborted` error.
  void start(std::shared_ptr<Transfer> t);
  // Drops a transfer: its connection is closed and its channel ends.
  void abort(std::shared_ptr<Transfer> t);
  // Continues a transfer paused because its consumer was full.
  void resume(std::shared_ptr<Transfer> t);

  // Counters for tests and diagnostics.
  std::uint64_t pauses() const noexcept { return pauses_.load(std::memory_order_relaxed); }
  std::size_t active_transfers() const noexcept;

  // Called by a transfer's body callback as it pauses.
  void count_pause() noexcept { pauses_.fetch_add(1, std::memory_order_relaxed); }

  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  struct Core; // the implementation, private to http_engine.cpp
  Core& core() noexcept { return *core_; }

private:
  friend class HttpPool;
  HttpEngine();
  ~HttpEngine() = delete; // engines live until the process ends (see .cpp)
  void release_share(CURLSH* share) noexcept;

  Core* core_;
  std::atomic<std::uint64_t> pauses_{0};
};

// Stops the engine: transfers in flight end with an `aborted` error, the
// thread is joined. The next use builds a new engine.
void shutdown_http_engine() noexcept;

} // namespace korvel
