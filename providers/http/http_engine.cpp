#include "providers/http/http_engine.h"

#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korvel {

struct HttpEngine::Core {
  struct Command {
    enum class Kind { start, abort, resume, release } kind;
    std::shared_ptr<Transfer> transfer;
    CURLSH* share = nullptr;
  };

  HttpEngine* self = nullptr;
  std::mutex m; // guards commands, dead, stopping
  std::vector<Command> commands;
  bool dead = false;      // stopped or inherited: commands are refused
  bool stopping = false;  // the thread is asked to wind down
  bool inherited = false; // copied into a forked child: its shares hold the parent's connections
  CURLM* multi = nullptr;
  std::thread thread;
  std::atomic<std::size_t> active_count{0};

  // Transfer thread only.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;

  bool submit(Command cmd);
  void run();
  void begin(const std::shared_ptr<Transfer>& t);
  void finish(Transfer& t, CURLcode rc, bool aborted);
  void fail_unstarted(Transfer& t, HttpError error);
  CURLSH* share_for(HttpPool& pool);
};

namespace {

std::mutex g_mutex; // guards g_engine and g_abandoned
HttpEngine* g_engine = nullptr;
// Engines are never deleted: transfers and pools keep a pointer to the engine
// that ran them, and a stopped engine simply refuses their commands. Old ones
// stay reachable here so leak checkers do not flag them.
std::vector<HttpEngine*>* g_abandoned = nullptr;

void keep_reachable(HttpEngine* e) {
  if (!g_abandoned) g_abandoned = new std::vector<HttpEngine*>;
  g_abandoned->push_back(e);
}

} // namespace

bool HttpEngine::Core::submit(Command cmd) {
  std::lock_guard lock(m);
  if (dead) return false;
  commands.push_back(std::move(cmd));
  curl_multi_wakeup(multi); // the one multi call documented as safe from any thread
  return true;
}

CURLSH* HttpEngine::Core::share_for(HttpPool& pool) {
  if (pool.share_ && pool.owner_ != self) {
    // Created by an earlier engine. Its own process's stopped engines left
    // it idle, so it can go; a parent's (before fork) is not ours to close.
    if (!pool.owner_->core().inherited) curl_share_cleanup(pool.share_);
    pool.share_ = nullptr;
  }
  if (!pool.share_) {
    CURLSH* sh = curl_share_init();
    if (!sh) return nullptr;
    // Only this thread uses the share, so it needs no lock callbacks.
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    pool.share_ = sh;
    pool.owner_ = self;
  }
  return pool.share_;
}

void HttpEngine::Core::fail_unstarted(Transfer& t, HttpError error) {
  t.events.push(TransferEvent(std::in_place_type<HttpError>, std::move(error)));
  t.events.finish();
}

void HttpEngine::Core::begin(const std::shared_ptr<Transfer>& t) {
  t->easy = curl_easy_init();
  if (!t->easy) return fail_unstarted(*t, {HttpErrorKind::other, "HTTP transfer failed: out of memory"});
  configure(*t, t->pool ? share_for(*t->pool) : nullptr);
  if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
    release_easy(*t);
    return fail_unstarted(*t, {HttpErrorKind::other, "HTTP transfer failed: could not start"});
  }
  active.emplace(t.get(), t);
  active_count.store(active.size(), std::memory_order_relaxed);
}

void HttpEngine::Core::finish(Transfer& t, CURLcode rc, bool aborted) {
  if (!t.easy) return;
  if (t.status == 0 && rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.status = static_cast<std::uint16_t>(code);
  }
  curl_multi_remove_handle(multi, t.easy);
  release_easy(t);
  report_end(t, rc, aborted);
  auto keep = std::move(active[&t]);
  active.erase(&t);
  active_count.store(active.size(), std::memory_order_relaxed);
}

void HttpEngine::Core::run() {
  for (;;) {
    std::vector<Command> batch;
    bool stop_now;
    {
      std::lock_guard lock(m);
      batch.swap(commands);
      stop_now = stopping;
    }
    for (Command& c : batch) {
      switch (c.kind) {
      case Command::Kind::start:
        if (stop_now)
          fail_unstarted(*c.transfer, {HttpErrorKind::aborted, "HTTP engine stopped"});
        else
          begin(c.transfer);
        break;
      case Command::Kind::abort:
        finish(*c.transfer, CURLE_OK, true);
        break;
      case Command::Kind::resume:
        if (c.transfer->easy && c.transfer->paused) {
          c.transfer->paused = false;
          // May call on_body at once, which may pause the transfer again.
          curl_easy_pause(c.transfer->easy, CURLPAUSE_CONT);
        }
        break;
      case Command::Kind::release:
        curl_share_cleanup(c.share);
        break;
      }
    }
    if (stop_now) break;
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      CURLcode rc = msg->data.result;
      // `msg` is invalid once the handle is removed.
      if (t) finish(*t, rc, false);
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Winding down: whatever is still running ends as aborted.
  std::vector<Transfer*> left;
  for (auto& [t, keep] : active)
    left.push_back(t);
  for (Transfer* t : left)
    finish(*t, CURLE_OK, true);
  curl_multi_cleanup(multi);
  multi = nullptr;
}

namespace {

// fork() copies only the forking thread. The child must never use the
// parent's transfer thread, multi handle or connections, so it forgets the
// engine (which then refuses commands) and builds its own on first use.
void before_fork() {
  g_mutex.lock();
  if (g_engine) g_engine->core().m.lock();
}
void after_fork_parent() {
  if (g_engine) g_engine->core().m.unlock();
  g_mutex.unlock();
}
void after_fork_child() {
  if (g_engine) {
    HttpEngine::Core& c = g_engine->core();
    c.dead = true;
    c.inherited = true;
    c.m.unlock();
    keep_reachable(g_engine);
    g_engine = nullptr;
  }
  g_mutex.unlock();
}

} // namespace

HttpEngine& HttpEngine::instance() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
  });
  std::lock_guard lock(g_mutex);
  if (!g_engine) g_engine = new HttpEngine();
  return *g_engine;
}

HttpEngine::HttpEngine() : core_(new Core) {
  core_->self = this;
  core_->multi = curl_multi_init();
  if (!core_->multi) {
    core_->dead = true;
    return;
  }
  // The transfer thread takes no process signals; they belong to the host.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  core_->thread = std::thread([c = core_] {
    pthread_setname_np(pthread_self(), "korvel-http");
    c->run();
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void HttpEngine::start(std::shared_ptr<Transfer> t) {
  t->engine = this;
  if (!core_->submit({Core::Command::Kind::start, t}))
    core_->fail_unstarted(*t, {HttpErrorKind::aborted, "HTTP engine stopped"});
}

void HttpEngine::abort(std::shared_ptr<Transfer> t) {
  core_->submit({Core::Command::Kind::abort, std::move(t)});
}

void HttpEngine::resume(std::shared_ptr<Transfer> t) {
  core_->submit({Core::Command::Kind::resume, std::move(t)});
}

void HttpEngine::release_share(CURLSH* share) noexcept {
  if (core_->submit({Core::Command::Kind::release, nullptr, share})) return;
  // Stopped: no transfer uses the share any more and the thread is gone, so
  // it can be closed here. A forked child leaves the parent's alone.
  bool inherited;
  {
    std::lock_guard lock(core_->m);
    inherited = core_->inherited;
  }
  if (!inherited) curl_share_cleanup(share);
}

std::size_t HttpEngine::active_transfers() const noexcept {
  return core_->active_count.load(std::memory_order_relaxed);
}

HttpPool::~HttpPool() {
  if (share_ && owner_) owner_->release_share(share_);
}

void shutdown_http_engine() noexcept {
  HttpEngine* e;
  {
    std::lock_guard lock(g_mutex);
    e = g_engine;
    g_engine = nullptr;
    if (e) keep_reachable(e);
  }
  if (!e) return;
  HttpEngine::Core& c = e->core();
  {
    std::lock_guard lock(c.m);
    if (c.dead) return;
    c.dead = true;
    c.stopping = true;
    curl_multi_wakeup(c.multi);
  }
  if (!c.thread.joinable()) return;
  if (c.thread.get_id() == std::this_thread::get_id())
    c.thread.detach();
  else
    c.thread.join();
}

} // namespace korvel
