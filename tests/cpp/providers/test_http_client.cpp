/*
 * Tests HttpClient end to end against an in-process TestServer on loopback. Each test gives the
 * server a handler that writes a raw response, drives the client's coroutine post or post_stream
 * to completion with run_sync, and then checks both the result and what the server recorded. The
 * tests cover whole-body calls, streaming with back-pressure, error kinds, cancellation,
 * connection pooling and proxy choice from environment variables. For the proxy tests,
 * ForwardingProxy relays absolute-form requests, and ScopedEnv sets variables for one scope and
 * restores them afterwards. clean_proxy_env first clears every proxy variable so the host's
 * environment cannot steer a result.
 */
#include "providers/http/http_client.h"
#include "tests/cpp/support/http_test_server.h"
#include "tests/cpp/support/run_sync.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <latch>
#include <sstream>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::ReceivedRequest;
using testing::run_sync;
using testing::TestServer;

// Every test posts; the body defaults to a small JSON object because the client's own content type
// (see the echo test) is application/json.
HttpRequest post_to(std::string url, std::string body = "{}") {
  HttpRequest r;
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// A 404 is still a successful result carrying the status. The duplicate header sent in two
// spellings checks that lookup ignores case and returns the first value, "a", while iteration
// keeps both entries rather than merging them.
TEST(HttpClient, WholeBodyWithStatusHeadersAndRequestEcho) {
  TestServer server([](const ReceivedRequest&, Connection& c) {
    c.respond(404, "not found", {{"X-Request-Id", "abc"}, {"Set-Thing", "a"}, {"set-thing", "b"}});
  });
  HttpClient client;
  // 5000 bytes is large enough that libcurl may add Expect: 100-continue; the last check shows the
  // client keeps that header off.
  HttpRequest req = post_to(server.url("/v1/chat"), std::string(5000, 'x'));
  req.headers.set("X-Custom", "yes");
  req.headers.set("Content-Type", "text/plain"); // the request's content_type wins
  auto res = run_sync(client.post(std::move(req)));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "not found");
  EXPECT_EQ(res->headers.get("x-request-id"), "abc");
  EXPECT_EQ(res->headers.get("SET-THING"), "a");
  // Both the "Set-Thing" and "set-thing" entries compare equal to "set-thing", so the count is 2.
  int things = 0;
  for (const auto& e : res->headers)
    things += e.name == "set-thing";
  EXPECT_EQ(things, 2);

  ReceivedRequest seen = server.last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/chat");
  EXPECT_EQ(seen.body, std::string(5000, 'x'));
  EXPECT_EQ(seen.header("x-custom"), "yes");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_FALSE(seen.header("expect")) << "a large body must not wait for 100-continue";
}

// The interim 100 block carries its own header; the client must drop that whole block and report
// only the final status, body and headers.
TEST(HttpClient, InterimAnswerIsSkipped) {
  TestServer server([](const ReceivedRequest&, Connection& c) {
    c.write("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n");
    c.respond(201, "made", {{"X-Final", "1"}});
  });
  auto res = run_sync(HttpClient().post(post_to(server.url())));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "made");
  EXPECT_TRUE(res->headers.contains("x-final"));
  EXPECT_FALSE(res->headers.contains("x-interim"));
}

// Each case would break the request's framing: a CR LF inside a value, a space in a name, or an
// empty name. The post must fail with invalid_request before anything is sent, so the server sees
// no request at all.
TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
  TestServer server([](const ReceivedRequest&, Connection& c) { c.respond(200, "ok"); });
  HttpClient client;
  std::vector<std::pair<std::string, std::string>> cases = {
      {"X-Bad", "a\r\nX-Injected: 1"}, {"Bad Name", "v"}, {"", "v"}};
  for (const auto& [name, value] : cases) {
    HttpRequest req = post_to(server.url());
    req.headers.append(name, value);
    auto res = run_sync(client.post(std::move(req)));
    ASSERT_FALSE(res) << name;
    EXPECT_EQ(res.error().kind, HttpErrorKind::invalid_request) << name;
  }
  EXPECT_EQ(server.requests(), 0);
}

// closed_port gives a loopback port with no listener, so the connect is refused at once rather
// than timing out.
TEST(HttpClient, ConnectionRefusedIsAConnectError) {
  auto res = run_sync(
      HttpClient().post(post_to("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::connect);
  EXPECT_TRUE(res.error().message.starts_with("connection failed: ")) << res.error().message;
}

TEST(HttpClient, ConnectTimeoutIsATimeoutError) {
  // A listener that never accepts: once its queue is full the kernel drops
  // further SYNs, so a connect can only time out.
  TestServer server([](const ReceivedRequest&, Connection&) {}, /*accept=*/false, /*backlog=*/0);
  // With a backlog of 0 these four connects fill the listener's queue. They are non-blocking, so
  // the loop never waits on a handshake that will not finish.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  // This gives the kernel time to queue the filler connections before the measured connect starts.
  std::this_thread::sleep_for(50ms);
  // With a 300 ms limit, the timing bounds below allow 50 ms of timer slack below and show that
  // this limit, not a longer one, ended the attempt.
  HttpClient client(HttpClientOptions{.connect_timeout = 300ms});
  auto started = std::chrono::steady_clock::now();
  auto res = run_sync(client.post(post_to(server.url())));
  auto took = std::chrono::steady_clock::now() - started;
  for (int fd : fillers)
    ::close(fd);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::timeout) << res.error().message;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

// 10000 bytes against a 4096-byte limit must fail as too_large rather than return a truncated
// body.
TEST(HttpClient, WholeBodyLimit) {
  TestServer server([](const ReceivedRequest&, Connection& c) { c.respond(200, std::string(10000, 'z')); });
  HttpClient client(HttpClientOptions{.max_body_bytes = 4096});
  auto res = run_sync(client.post(post_to(server.url())));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::too_large);
}

// The latch proves post_stream returns once the head is in, since the server sends no body until
// the client has read status and headers. One JSON object is split across two chunks, and the 30
// ms pauses make separate frames likely. TCP may still merge writes, so only at least two frames
// are required.
TEST(HttpClient, StreamReturnsAtTheHeadThenDeliversChunksInOrder) {
  std::latch head_seen(1);
  std::vector<std::string> chunks = {"data: {\"a\":1}\n\n", "data: {\"b\":", "2}\n\n", "data: [DONE]\n\n"};
  TestServer server([&](const ReceivedRequest&, Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    head_seen.wait(); // no body byte is sent before the client has the head
    for (const auto& chunk : chunks) {
      c.write_chunk(chunk);
      std::this_thread::sleep_for(30ms);
    }
    c.end_chunks();
  });
  HttpClient client;
  auto body = run_sync([&]() -> Task<std::string> {
    auto stream = co_await client.post_stream(post_to(server.url()));
    EXPECT_TRUE(stream);
    if (!stream) co_return "";
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(stream->headers().get("content-type"), "text/event-stream");
    head_seen.count_down();
    std::string all;
    int frames = 0;
    // An empty optional ends the stream; a frame holding an error is an error item, after which
    // the loop stops.
    while (auto frame = co_await stream->next()) {
      EXPECT_TRUE(*frame);
      if (!*frame) break;
      all += frame->value();
      ++frames;
    }
    EXPECT_GE(frames, 2) << "frames arrive as the server sends them";
    co_return all;
  }());
  EXPECT_EQ(body, chunks[0] + chunks[1] + chunks[2] + chunks[3]);
}

// The head promises 100 bytes but only 7 arrive before the close, so the stream must yield an
// error item of kind receive instead of ending quietly. A null result would mean no error was
// seen.
TEST(HttpClient, StreamBreakingOffIsAnErrorItem) {
  TestServer server([](const ReceivedRequest&, Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    c.close_now();
  });
  auto result = run_sync([&]() -> Task<std::optional<HttpError>> {
    auto stream = co_await HttpClient().post_stream(post_to(server.url()));
    if (!stream) co_return stream.error();
    while (auto frame = co_await stream->next())
      if (!*frame) co_return frame->error();
    co_return std::nullopt;
  }());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, HttpErrorKind::receive) << result->message;
}

// The body is 32 MiB of bytes equal to offset % 251. Since 251 does not divide the 16384-byte
// block, a block delivered at the wrong offset fails the pattern check.
TEST(HttpClient, SlowConsumerPausesTheTransferAndMemoryStaysBounded) {
  constexpr std::size_t kTotal = std::size_t{32} << 20;
  std::atomic<std::size_t> written{0};
  TestServer server([&](const ReceivedRequest&, Connection& c) {
    // A small send buffer keeps the kernel from holding much of the body on the server side.
    c.set_send_buffer(64 * 1024);
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
    std::string block(16384, '\0');
    for (std::size_t off = 0; off < kTotal; off += block.size()) {
      for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((off + i) % 251);
      // write fails once the client has gone, which ends the handler early.
      if (!c.write(block)) return;
      written += block.size();
    }
  });
  // Besides the channel (64 frames of at most 16 KiB), the kernel's socket
  // buffers hold some of the body; here they were seen to hold about 3 MiB.
  // Without back-pressure the server would run through all 32 MiB at once.
  const std::size_t bound = std::size_t{12} << 20;

  // The engine's pause counter is global, so only its growth during this test is checked.
  std::uint64_t pauses_before = HttpEngine::instance().pauses();
  HttpClient client;
  auto [received, ahead, ok] = run_sync(
      [&]() -> Task<std::tuple<std::size_t, std::size_t, bool>> {
        auto stream = co_await client.post_stream(post_to(server.url()));
        if (!stream) co_return std::make_tuple(std::size_t{0}, std::size_t{0}, false);
        std::size_t got = 0, max_ahead = 0;
        bool pattern_ok = true;
        int frames = 0;
        while (auto frame = co_await stream->next()) {
          if (!*frame) co_return std::make_tuple(got, max_ahead, false);
          // Sampling every 997th byte keeps the check cheap over 32 MiB; each sample at index i
          // must equal (got + i) % 251.
          for (std::size_t i = 0; i < frame->value().size(); i += 997)
            pattern_ok &= static_cast<unsigned char>(frame->value()[i]) == (got + i) % 251;
          got += frame->value().size();
          // This stalls on frames 1, 257, 513 and so on. After 100 ms the server has had time to
          // fill every buffer it can, so written minus got measures how far it ran ahead.
          if (++frames % 256 == 1) {
            // Stall now and then: the server must not be able to run ahead.
            co_await sleep_for(100ms);
            std::size_t w = written.load();
            max_ahead = std::max(max_ahead, w > got ? w - got : 0);
          }
        }
        co_return std::make_tuple(got, max_ahead, pattern_ok);
      }(),
      60s);
  EXPECT_TRUE(ok);
  EXPECT_EQ(received, kTotal);
  // Twelve MiB leaves room for the 1 MiB channel and the roughly 3 MiB seen in socket buffers,
  // while staying far below the 32 MiB an unpaused transfer would reach.
  EXPECT_LT(ahead, bound) << "the server got " << ahead << " bytes ahead of the consumer";
  EXPECT_GT(HttpEngine::instance().pauses(), pauses_before);
}

// The server sends one chunk, then waits up to 10 s for the client's close. Dropping the stream
// after one frame must close the socket and leave the engine with no active transfers; eventually
// polls for both.
TEST(HttpClient, DroppingAStreamClosesTheConnection) {
  std::atomic<bool> peer_closed{false};
  TestServer server([&](const ReceivedRequest&, Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.write_chunk("data: first\n\n");
    peer_closed = c.wait_peer_closed(10s);
  });
  HttpClient client;
  run_sync([&]() -> Task<void> {
    auto stream = co_await client.post_stream(post_to(server.url()));
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    auto frame = co_await stream->next();
    EXPECT_TRUE(frame && *frame);
    // The stream goes out of scope here with the body unfinished.
  }());
  EXPECT_TRUE(testing::eventually([&] { return peer_closed.load(); }));
  EXPECT_TRUE(testing::eventually([] { return HttpEngine::instance().active_transfers() == 0; }));
}

// start runs the call with a completion callback that receives an exception pointer and an
// optional result. The latch makes cancel land mid-transfer, after the request reached the server.
// Cancelling must finish the call with an exception, and the server must see the connection close.
TEST(HttpClient, CancellingAWholeBodyCallAbortsItsTransfer) {
  std::atomic<bool> peer_closed{false};
  std::latch request_in(1);
  TestServer server([&](const ReceivedRequest&, Connection& c) {
    request_in.count_down();
    peer_closed = c.wait_peer_closed(10s);
  });
  HttpClient client;
  std::promise<bool> cancelled;
  CallCancel call = start(client.post(post_to(server.url())),
                          [&](std::exception_ptr e, std::optional<Result<HttpResponse, HttpError>>) {
                            cancelled.set_value(e != nullptr);
                          });
  request_in.wait();
  call.cancel();
  auto fut = cancelled.get_future();
  // The 5 s wait keeps the test from hanging if cancellation never completes.
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  EXPECT_TRUE(testing::eventually([&] { return peer_closed.load(); }));
}

// The server counts accepted connections: three calls of a reuse one connection, b opens a second,
// and a copy of a adds none.
TEST(HttpClient, OnePoolPerClient) {
  TestServer server([](const ReceivedRequest&, Connection& c) { c.respond(200, "ok"); });
  HttpClient a, b;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(run_sync(a.post(post_to(server.url()))));
  EXPECT_EQ(server.connections(), 1) << "calls of one client reuse its connection";
  ASSERT_TRUE(run_sync(b.post(post_to(server.url()))));
  EXPECT_EQ(server.connections(), 2) << "another client never borrows that connection";
  HttpClient a_copy = a;
  ASSERT_TRUE(run_sync(a_copy.post(post_to(server.url()))));
  EXPECT_EQ(server.connections(), 2) << "copies share the pool";
}

// The awaitable && operator runs four posts at once and waits for all of them. The server echoes
// each body, so every response must carry its own body; 4 rounds of 4 give 16.
TEST(HttpClient, ManyConcurrentCalls) {
  TestServer server([](const ReceivedRequest& r, Connection& c) { c.respond(200, r.body); });
  HttpClient client;
  auto ok = run_sync([&]() -> Task<int> {
    using namespace asio::experimental::awaitable_operators;
    int good = 0;
    for (int round = 0; round < 4; ++round) {
      auto [r1, r2, r3, r4] =
          co_await (client.post(post_to(server.url(), "1")) && client.post(post_to(server.url(), "2")) &&
                    client.post(post_to(server.url(), "3")) && client.post(post_to(server.url(), "4")));
      good += (r1 && r1->body == "1") + (r2 && r2->body == "2") + (r3 && r3->body == "3") +
              (r4 && r4->body == "4");
    }
    co_return good;
  }());
  EXPECT_EQ(ok, 16);
}

// --- proxies ---------------------------------------------------------------

// A forwarding proxy for plain-HTTP requests in absolute form: it relays the
// request to the origin and the answer back; its server keeps the targets.
class ForwardingProxy {
public:
  // The handler parses the absolute-form target, always connects to loopback on the given port,
  // and drops the proxy-connection header. It adds Connection: close so the origin closes after
  // answering; that close is what ends the recv loop reading to end of stream. The answer is
  // relayed unchanged.
  ForwardingProxy()
      : server_([this](const ReceivedRequest& req, Connection& c) {
          // http://host:port/path -> connect to host:port, send /path.
          std::string_view t = req.target;
          if (!t.starts_with("http://")) {
            c.respond(400, "proxy wants absolute-form");
            return;
          }
          t.remove_prefix(7);
          std::size_t slash = t.find('/');
          std::string_view authority = t.substr(0, slash);
          std::string path(slash == std::string_view::npos ? "/" : t.substr(slash));
          int port = std::stoi(std::string(authority.substr(authority.find(':') + 1)));
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in addr{};
          addr.sin_family = AF_INET;
          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          addr.sin_port = htons(static_cast<std::uint16_t>(port));
          if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            c.respond(502, "origin unreachable");
            return;
          }
          std::string out = req.method + " " + path + " HTTP/1.1\r\n";
          for (const auto& [n, v] : req.headers)
            if (n != "proxy-connection") out += n + ": " + v + "\r\n";
          out += "Connection: close\r\n\r\n" + req.body;
          Connection origin(fd, stop_);
          origin.write(out);
          std::string answer;
          char buf[4096];
          ssize_t n;
          while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            answer.append(buf, static_cast<std::size_t>(n));
          ::close(fd);
          c.write(answer);
        }) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // Targets come out in the order the proxy received them; a proxied call shows the full absolute
  // URL, not just the path.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const ReceivedRequest& r : server_.received())
      out.push_back(r.target);
    return out;
  }

private:
  // Declared before server_, so it is constructed before the server can run the handler that uses
  // it.
  std::atomic<bool> stop_{false};
  TestServer server_;
};

// Sets environment variables for one scope, restoring the old values after.
class ScopedEnv {
public:
  // A null value unsets the variable. The previous value, or nullopt when it was unset, is saved
  // first so the destructor can put it back.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// REQUEST_METHOD is cleared too, because ProxySettings ignores proxy variables while it is set, as
// a test below checks.
constexpr const char* kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",   "all_proxy",
                                      "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "REQUEST_METHOD"};

// The ScopedEnv is returned as a prvalue, so it is not copied and the variables are restored once,
// when the caller's object is destroyed.
ScopedEnv clean_proxy_env() {
  return ScopedEnv({{kProxyVars[0], nullptr},
                    {kProxyVars[1], nullptr},
                    {kProxyVars[2], nullptr},
                    {kProxyVars[3], nullptr},
                    {kProxyVars[4], nullptr},
                    {kProxyVars[5], nullptr},
                    {kProxyVars[6], nullptr},
                    {kProxyVars[7], nullptr},
                    {kProxyVars[8], nullptr}});
}

TEST(ProxySettings, ChoosesByScheme) {
  struct Case {
    const char* name;
    const char* value;
    const char* url;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"HTTP_PROXY", "http://up:1", "http://api.example/x", "http://up:1"},
      {"http_proxy", "http://low:1", "http://api.example/x", "http://low:1"},
      {"HTTP_PROXY", "http://up:1", "https://api.example/x", ""},
      {"HTTPS_PROXY", "http://sec:1", "https://api.example/x", "http://sec:1"},
      {"https_proxy", "http://sec:1", "HTTPS://api.example/x", "http://sec:1"},
      {"HTTPS_PROXY", "http://sec:1", "http://api.example/x", ""},
      {"ALL_PROXY", "socks5://all:1", "https://api.example/x", "socks5://all:1"},
      {"all_proxy", "socks5://all:1", "http://api.example/x", "socks5://all:1"},
      {"HTTP_PROXY", "", "http://api.example/x", ""},
  };
  for (const auto& c : cases) {
    auto env = clean_proxy_env();
    ::setenv(c.name, c.value, 1);
    EXPECT_EQ(ProxySettings::from_environment().proxy_for(c.url), c.expected) << c.name << " " << c.url;
  }
  {
    auto env = clean_proxy_env();
    ::setenv("http_proxy", "http://low:1", 1);
    ::setenv("HTTP_PROXY", "http://up:1", 1);
    ::setenv("ALL_PROXY", "http://all:1", 1);
    ::setenv("no_proxy", "internal.example", 1);
    // When both spellings are set the lower-case one is taken, and no_proxy is kept verbatim.
    auto s = ProxySettings::from_environment();
    EXPECT_EQ(s.proxy_for("http://x/"), "http://low:1") << "lower case wins";
    EXPECT_EQ(s.proxy_for("https://x/"), "http://all:1") << "ALL_PROXY covers a scheme without its own";
    EXPECT_EQ(s.no_proxy, "internal.example");
  }
  {
    // With REQUEST_METHOD set, even a set HTTP_PROXY yields no proxy.
    auto env = clean_proxy_env();
    ::setenv("HTTP_PROXY", "http://planted:1", 1);
    ::setenv("REQUEST_METHOD", "GET", 1);
    EXPECT_EQ(ProxySettings::from_environment().proxy_for("http://x/"), "") << "ignored inside CGI";
  }
}

// The same proxy object serves all three blocks, so its target count carries over from the first
// block: it stays at 1 whenever a later call goes direct.
TEST(HttpClient, HonoursUpperCaseHttpProxyAndNoProxy) {
  TestServer origin(
      [](const ReceivedRequest& r, Connection& c) { c.respond(200, "origin saw " + r.target); });
  ForwardingProxy proxy;
  {
    auto env = clean_proxy_env();
    ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
    HttpClient client;
    auto res = run_sync(client.post(post_to(origin.url("/via"))));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "origin saw /via");
    ASSERT_EQ(proxy.targets().size(), 1u);
    EXPECT_EQ(proxy.targets()[0], origin.url("/via"));
  }
  {
    // NO_PROXY names the origin's host, so the request skips ALL_PROXY and reaches the origin
    // directly.
    auto env = clean_proxy_env();
    ::setenv("ALL_PROXY", proxy.url().c_str(), 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    auto res = run_sync(HttpClient().post(post_to(origin.url("/direct"))));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "origin saw /direct");
    EXPECT_EQ(proxy.targets().size(), 1u) << "NO_PROXY host goes direct";
  }
  {
    // A proxy for another scheme is not used, and libcurl is not left to
    // pick up lower-case http_proxy behind our back once the client is built.
    auto env = clean_proxy_env();
    ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
    // The client reads the proxy settings here. The lower-case http_proxy set afterwards points at
    // port 1, so the call would not reach the origin if that late variable were used.
    HttpClient client;
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
    auto res = run_sync(client.post(post_to(origin.url("/plain"))));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(proxy.targets().size(), 1u);
  }
}

TEST(HttpClient, HonoursSslCertFile) {
  // An HTTPS attempt with a CA file that does not exist fails on the CA
  // file, which shows the setting reached the TLS layer (peer verification
  // being on is what makes libcurl load it at all).
  TestServer server([](const ReceivedRequest&, Connection& c) { c.wait_peer_closed(5s); });
  // The proxy variables are cleared so no proxy stands between client and server, and SSL_CERT_DIR
  // is unset so a CA directory cannot supply certificates in place of the missing file.
  auto env = clean_proxy_env();
  ScopedEnv ca({{"SSL_CERT_FILE", "/nonexistent/korvel-ca.pem"}, {"SSL_CERT_DIR", nullptr}});
  HttpClient client(HttpClientOptions{.connect_timeout = 2s});
  // The server only waits for the close, so it never sends anything back to the TLS handshake.
  auto res = run_sync(client.post(post_to("https://127.0.0.1:" + std::to_string(server.port()) + "/")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::tls) << res.error().message;
}

} // namespace
} // namespace korvel
