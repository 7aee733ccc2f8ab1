#include "providers/http/http_engine.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <string_view>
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
  std::mutex m;  // guards commands, dead, stopping
  std::vector<Command> commands;
  bool dead = false;       // stopped or inherited: commands are refused
  bool stopping = false;   // the thread is asked to wind down
  bool inherited = false;  // copied into a forked child: its shares hold the parent's connections
  CURLM* multi = nullptr;
  std::thread thread;
  std::atomic<std::uint64_t> pauses{0};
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

std::mutex g_mutex;  // guards g_engine and g_abandoned
HttpEngine* g_engine = nullptr;
// Engines are never deleted: transfers and pools keep a pointer to the engine
// that ran them, and a stopped engine simply refuses their commands. Old ones
// stay reachable here so leak checkers do not flag them.
std::vector<HttpEngine*>* g_abandoned = nullptr;

void keep_reachable(HttpEngine* e) {
  if (!g_abandoned) g_abandoned = new std::vector<HttpEngine*>;
  g_abandoned->push_back(e);
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

HttpError error_from_curl(CURLcode rc, const char* detail) {
  std::string text = (detail && *detail) ? std::string(detail) : std::string(curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return {HttpErrorKind::connect, "connection failed: " + text};
    case CURLE_OPERATION_TIMEDOUT:
      return {HttpErrorKind::timeout, "timed out: " + text};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return {HttpErrorKind::tls, "TLS failure: " + text};
    case CURLE_SEND_ERROR:
      return {HttpErrorKind::send, "error sending request: " + text};
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return {HttpErrorKind::receive, "error reading response: " + text};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {HttpErrorKind::invalid_request, "invalid request: " + text};
    default:
      return {HttpErrorKind::other, "HTTP transfer failed: " + text};
  }
}

// Hands the response head to a streaming consumer (once).
void send_head(Transfer& t) {
  t.head_sent = true;
  if (!t.events.push(HttpHead{t.status, t.response_headers})) t.receiver_gone = true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t.head_complete) return n;  // trailers
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim 1xx answer is followed by the real one.
    t.status = 0;
    t.response_headers = HeaderMap();
    std::size_t sp = line.find(' ');
    unsigned code = 0;
    for (std::size_t i = sp + 1; sp != std::string_view::npos && i < sp + 4 && i < line.size(); ++i) {
      char c = line[i];
      if (c < '0' || c > '9') break;
      code = code * 10 + static_cast<unsigned>(c - '0');
    }
    t.status = static_cast<std::uint16_t>(code);
    return n;
  }
  if (trim_ows(line).empty()) {
    if (t.status >= 200) {
      t.head_complete = true;
      if (t.streaming) {
        send_head(t);
        if (t.receiver_gone) return 0;  // nobody waits for this answer: stop it
      }
    }
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // obsolete line folding: not kept
  std::string_view name = line.substr(0, colon);
  if (!is_header_name(name)) return n;
  t.response_headers.append(name, std::string(trim_ows(line.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (!t.streaming) {
    if (n > t.max_body - t.response_body.size()) {
      t.too_large = true;
      return 0;  // aborts the transfer
    }
    t.response_body.append(data, n);
    return n;
  }
  if (!t.head_sent) send_head(t);
  // No empty frames: a consumer that saw a frame waiting may rely on it to
  // carry bytes.
  if (n == 0) return 0;
  TransferEvent frame(std::in_place_type<std::string>, data, n);
  SendResult r = t.events.try_send(frame);
  if (r == SendResult::full) {
    // The consumer is behind: ask to be told when it has room, then pause.
    // libcurl keeps these bytes and hands them to us again on resume.
    std::weak_ptr<Transfer> weak = t.weak_from_this();
    r = t.events.try_send_or_notify(frame, [engine = t.engine, weak] {
      if (auto strong = weak.lock()) engine->resume(std::move(strong));
    });
  }
  switch (r) {
    case SendResult::sent:
      return n;
    case SendResult::closed:
      t.receiver_gone = true;
      return 0;
    case SendResult::full:
      break;
  }
  t.paused = true;
  t.engine->core().pauses.fetch_add(1, std::memory_order_relaxed);
  return CURL_WRITEFUNC_PAUSE;
}

curl_slist* build_header_list(const Transfer& t) {
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown) list = grown;
  };
  for (const auto& [name, value] : t.headers) {
    // Framing is ours to decide; a caller's copy could only corrupt it.
    if (same_name(name, "content-type") || same_name(name, "content-length") ||
        same_name(name, "transfer-encoding"))
      continue;
    // "name;" is libcurl's way to send a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!t.content_type.empty()) add("Content-Type: " + t.content_type);
  // Without this libcurl waits for "100 Continue" before sending larger bodies.
  add("Expect:");
  return list;
}

void configure(Transfer& t, CURLSH* share) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // Always explicit, so libcurl never consults the environment on its own.
  curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, t.no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Peer verification is never switched off.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!t.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, t.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, t.ca_file.c_str());
  }
  if (!t.ca_dir.empty()) {
    curl_easy_setopt(e, CURLOPT_CAPATH, t.ca_dir.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, t.ca_dir.c_str());
  }
  if (share) curl_easy_setopt(e, CURLOPT_SHARE, share);
}

}  // namespace

bool HttpEngine::Core::submit(Command cmd) {
  std::lock_guard lock(m);
  if (dead) return false;
  commands.push_back(std::move(cmd));
  curl_multi_wakeup(multi);  // the one multi call documented as safe from any thread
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
  t->header_list = build_header_list(*t);
  configure(*t, t->pool ? share_for(*t->pool) : nullptr);
  if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
    curl_slist_free_all(t->header_list);
    t->header_list = nullptr;
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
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
  curl_easy_cleanup(t.easy);
  t.easy = nullptr;
  curl_slist_free_all(t.header_list);
  t.header_list = nullptr;

  if (aborted || t.receiver_gone) {
    t.events.push(TransferEvent(HttpError{HttpErrorKind::aborted, "transfer aborted"}));
  } else if (t.too_large) {
    t.events.push(TransferEvent(
        HttpError{HttpErrorKind::too_large, "response body exceeds " + std::to_string(t.max_body) + " bytes"}));
  } else if (rc != CURLE_OK) {
    t.events.push(TransferEvent(std::in_place_type<HttpError>, error_from_curl(rc, t.error_text)));
  } else if (t.streaming) {
    if (!t.head_sent) send_head(t);
  } else {
    t.events.push(
        TransferEvent(HttpResponse{t.status, std::move(t.response_headers), std::move(t.response_body)}));
  }
  t.events.finish();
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
          if (stop_now) fail_unstarted(*c.transfer, {HttpErrorKind::aborted, "HTTP engine stopped"});
          else begin(c.transfer);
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
  for (auto& [t, keep] : active) left.push_back(t);
  for (Transfer* t : left) finish(*t, CURLE_OK, true);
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

}  // namespace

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

void HttpEngine::abort(std::shared_ptr<Transfer> t) { core_->submit({Core::Command::Kind::abort, std::move(t)}); }

void HttpEngine::resume(std::shared_ptr<Transfer> t) { core_->submit({Core::Command::Kind::resume, std::move(t)}); }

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

std::uint64_t HttpEngine::pauses() const noexcept { return core_->pauses.load(std::memory_order_relaxed); }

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
  if (c.thread.get_id() == std::this_thread::get_id()) c.thread.detach();
  else c.thread.join();
}

}  // namespace korvel
