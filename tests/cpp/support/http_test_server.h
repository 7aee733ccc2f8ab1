// A small HTTP/1.1 server on 127.0.0.1 for the engine tests: plain sockets,
// a thread per connection, keep-alive, and a handler that writes whatever
// raw bytes a test wants (heads, chunks, delays, nothing at all). It keeps
// every request it receives, before its handler runs, for the test to read.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace korvel::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers; // names lower-cased
  std::string body;

  // Returns the first header with exactly this name; names are stored lower-cased, so callers must
  // pass a lower-case name.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
};

// Wraps a socket that serve owns and closes; stop_ refers to the server's flag so waits end when
// the server shuts down.
class Connection {
public:
  explicit Connection(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}

  // Blocking write of all bytes; false once the peer is gone.
  bool write(std::string_view data) {
    while (!data.empty()) {
      // send may write only part of the data, so the loop repeats on the rest. MSG_NOSIGNAL turns
      // a gone peer into an error return instead of SIGPIPE.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool write_chunk(std::string_view data) {
    char size[32];
    // The size is written in hex, so 26 bytes gives "1a\r\n". An empty chunk writes "0\r\n\r\n",
    // the same bytes as end_chunks.
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return write(size) && write(data) && write("\r\n");
  }
  bool end_chunks() { return write("0\r\n\r\n"); }

  // A complete answer with Content-Length.
  bool respond(int status, std::string_view body,
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    // The reason phrase is always "X". Content-Length is always written first, and extra headers
    // follow exactly as given.
    std::string out = "HTTP/1.1 " + std::to_string(status) +
                      " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [n, v] : headers)
      out += n + ": " + v + "\r\n";
    out += "\r\n";
    out += body;
    return write(out);
  }

  // Waits until the client closes (or resets) the connection.
  bool wait_peer_closed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !stop_) {
      // Polls in 20 ms slices so the deadline and the stop flag are checked between reads. Data
      // that arrives is read and discarded until recv reports the close.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return true; // closed or reset; request bytes read past are ignored
      }
    }
    return false;
  }

  void set_send_buffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }
  // shutdown, not close: the descriptor stays valid for serve, which closes it, while the client
  // sees the stream cut off.
  void close_now() { ::shutdown(fd_, SHUT_RDWR); }
  int fd() const { return fd_; }

private:
  int fd_;
  const std::atomic<bool>& stop_;
};

class TestServer {
public:
  using Handler = std::function<void(const ReceivedRequest&, Connection&)>;

  // `backlog` 0 with no accepting (accept = false) makes a listener whose
  // queue fills up, for connect-timeout tests.
  explicit TestServer(Handler handler, bool accept = true, int backlog = 64) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Loopback only. Port 0 lets the kernel pick a free port, which getsockname then reads back
    // into port_.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, backlog);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Without an acceptor, connections stay in the listen queue; with backlog 0 that queue fills
    // quickly.
    if (accept) acceptor_ = std::thread([this] { accept_loop(); });
  }

  // Order matters here. Setting stop_ and shutting the listener first, then joining the acceptor,
  // means no new worker can start. Shutting the open sockets wakes workers blocked in recv.
  // Workers are joined outside m_, because each serve takes m_ as it exits.
  ~TestServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(m_);
      for (int fd : open_fds_)
        ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_)
      t.join();
    ::close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int connections() const { return accepted_.load(); }
  int requests() const { return requests_.load(); }

  // Every request received so far, in arrival order.
  std::vector<ReceivedRequest> received() const {
    std::lock_guard lock(seen_m_);
    return seen_;
  }
  // The latest request; an empty one (no method) before the first.
  ReceivedRequest last() const {
    std::lock_guard lock(seen_m_);
    return seen_.empty() ? ReceivedRequest{} : seen_.back();
  }
  // Waits until `n` requests have arrived, at most `limit`; whether they did.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(seen_m_);
    // The predicate guards against spurious wakeups; serve notifies after each request is
    // recorded.
    return seen_cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
  }

private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 20 ms poll timeout lets the loop see stop_ without needing a connection.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++accepted_;
      std::lock_guard lock(m_);
      open_fds_.push_back(fd);
      // workers_ only grows; finished threads stay in the list until the destructor joins them.
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads into buf_ until `pred` holds; false on close, error or stop.
  bool fill(int fd, std::string& buf, const std::function<bool()>& pred) {
    // pred is checked before reading, so bytes left over from an earlier request on a keep-alive
    // connection are used first. A poll error falls through to recv.
    while (!pred()) {
      if (stop_) return false;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 20);
      if (r == 0) continue;
      char chunk[16384];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    Connection conn(fd, stop_);
    std::string buf;
    for (;;) {
      std::size_t head_end = 0;
      // The predicate stores the position of the blank line in head_end as a side effect.
      if (!fill(fd, buf, [&] { return (head_end = buf.find("\r\n\r\n")) != std::string::npos; })) break;
      ReceivedRequest req;
      std::string_view head(buf.data(), head_end);
      std::size_t line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      // Method ends at the first space and target at the last, so "GET /a b HTTP/1.1" gives the
      // target "/a b".
      std::size_t s1 = line.find(' '), s2 = line.rfind(' ');
      req.method = std::string(line.substr(0, s1));
      req.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
      std::size_t content_length = 0;
      // Header lines start after the request line's CRLF; lines without a colon are skipped.
      for (std::size_t pos = line_end + 2; pos < head.size();) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string_view::npos) e = head.size();
        std::string_view h = head.substr(pos, e - pos);
        std::size_t c = h.find(':');
        if (c != std::string_view::npos) {
          std::string name(h.substr(0, c));
          for (char& ch : name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          std::string_view v = h.substr(c + 1);
          // Only leading spaces are stripped from the value; trailing ones are kept.
          while (!v.empty() && v.front() == ' ')
            v.remove_prefix(1);
          if (name == "content-length") content_length = std::stoul(std::string(v));
          req.headers.emplace_back(std::move(name), std::string(v));
        }
        pos = e + 2;
      }
      // Drops the head plus the 4 bytes of the blank line, leaving any body bytes at the front of
      // buf.
      buf.erase(0, head_end + 4);
      // The body is read by Content-Length alone; without that header it is empty.
      if (!fill(fd, buf, [&] { return buf.size() >= content_length; })) break;
      req.body = buf.substr(0, content_length);
      buf.erase(0, content_length);
      {
        std::lock_guard lock(seen_m_);
        seen_.push_back(req);
        ++requests_;
      }
      seen_cv_.notify_all();
      handler_(req, conn);
      // The connection is reused for the next request unless the server is stopping or the client
      // asked to close it.
      if (stop_ || req.header("connection") == "close") break;
    }
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(m_);
    // The descriptor is removed under m_ so the destructor never shuts down a closed, possibly
    // reused, descriptor.
    std::erase(open_fds_, fd);
    ::close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex m_; // guards open_fds_, workers_
  std::vector<int> open_fds_;
  std::list<std::thread> workers_;
  mutable std::mutex seen_m_; // guards seen_
  mutable std::condition_variable seen_cv_;
  std::vector<ReceivedRequest> seen_;
};

// A port on 127.0.0.1 with nothing listening.
inline std::uint16_t closed_port() {
  // The kernel picks a free port for the bind; closing the socket without listen leaves that port
  // with nothing accepting.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

} // namespace korvel::testing
