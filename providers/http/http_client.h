// http_client: the HTTP client one transport owns. POSTs a body with headers
// and returns either the whole answer or its head plus a stream of body
// frames, over the process-wide HttpEngine.
//
// Each client has its own connection pool, shared by its copies and never by
// another client. Proxy and CA settings are read from the environment when
// the client is built (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY in either
// case; SSL_CERT_FILE, SSL_CERT_DIR). TLS peer verification is always on.
//
// Dropping a call (its coroutine cancelled or destroyed) or a stream aborts
// the exchange and closes its connection.
//
// Thread-safety: a client may be used from any number of coroutines and
// threads at once. An HttpStream belongs to one consumer at a time.
#pragma once

#include "core/result.h"
#include "providers/http/http_engine.h"
#include "providers/http/http_message.h"
#include "providers/http/proxy_settings.h"
#include "providers/runtime/runtime.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace korvel {

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // Whole-body reads fail with `too_large` past this many bytes.
  std::size_t max_body_bytes = std::size_t{64} << 20;
};

// The body of a streamed answer, frame by frame as the server sent it. At
// most kStreamChannelCapacity frames wait in memory; past that the transfer
// is paused until the consumer catches up.
class HttpStream {
public:
  HttpStream(HttpStream&&) noexcept = default;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  std::uint16_t status() const noexcept { return head_.status; }
  const HeaderMap& headers() const noexcept { return head_.headers; }

  // The next frame; an error (after which the stream is over); or nothing
  // at the end of the body.
  Task<std::optional<Result<std::string, HttpError>>> next();
  // The next frame or error if it has arrived, without waiting; never the
  // end (next() reports that).
  std::optional<Result<std::string, HttpError>> poll();
  // Whether next() would complete at once: a frame, an error or the end
  // has arrived.
  bool ready() const { return ended_ || events_.ready(); }

  // Reads the rest of the body; more than `limit` bytes is `too_large`.
  Task<Result<std::string, HttpError>> read_to_end(std::size_t limit);

private:
  friend class HttpClient;
  HttpStream(std::shared_ptr<Transfer> t, Receiver<TransferEvent> events, HttpHead head)
      : transfer_(std::move(t)), events_(std::move(events)), head_(std::move(head)) {}
  void abandon() noexcept;
  // A body frame or an error (which ends the stream); nothing for an event
  // the body does not carry.
  std::optional<Result<std::string, HttpError>> body_item(TransferEvent& ev);

  std::shared_ptr<Transfer> transfer_;
  Receiver<TransferEvent> events_;
  HttpHead head_;
  bool ended_ = false;
};

class HttpClient {
public:
  explicit HttpClient(HttpClientOptions options = {});
  // With explicit proxy settings instead of the environment's.
  HttpClient(HttpClientOptions options, ProxySettings proxies);

  // POST and read the whole answer, whatever its status.
  Task<Result<HttpResponse, HttpError>> post(HttpRequest request) const;
  // POST and return once the answer's head has arrived, whatever its status.
  Task<Result<HttpStream, HttpError>> post_stream(HttpRequest request) const;

private:
  struct Config {
    HttpClientOptions options;
    ProxySettings proxies;
    std::string ca_file;
    std::string ca_dir;
  };
  Result<std::shared_ptr<Transfer>, HttpError> prepare(HttpRequest request, bool streaming,
                                                       Sender<TransferEvent> events) const;

  std::shared_ptr<const Config> config_;
  std::shared_ptr<HttpPool> pool_;
};

} // namespace korvel
