/*
 * Turns an HttpRequest into a Transfer, starts it on the shared engine and waits on its channel.
 * post uses a one-slot channel for its single outcome. post_stream returns once the head arrives
 * and leaves the remaining frames to HttpStream. An AbortOnUnwind guard holds the transfer while a
 * call waits; it is released once the transfer has reported, or handed on to the stream, so only
 * an unfinished exchange is aborted.
 */
#include "providers/http/http_client.h"

#include <cstdlib>
#include <variant>

namespace korvel {

namespace {

std::string env_or_empty(const char* name) {
  // An unset variable gives an empty string, which the Transfer treats as not set.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Aborts the transfer when the waiting coroutine unwinds (cancelled, or its
// frame destroyed) before the transfer has handed over its result.
struct AbortOnUnwind {
  std::shared_ptr<Transfer> transfer;
  ~AbortOnUnwind() {
    if (transfer && transfer->engine) transfer->engine->abort(transfer);
  }
  void release() noexcept { transfer.reset(); }
};

HttpError ended_early() { return {HttpErrorKind::aborted, "transfer ended without an answer"}; }

} // namespace

HttpClient::HttpClient(HttpClientOptions options) : HttpClient(options, ProxySettings::from_environment()) {}

HttpClient::HttpClient(HttpClientOptions options, ProxySettings proxies)
    : pool_(std::make_shared<HttpPool>()) {
  // Built once and shared as const, so copies of the client share both these settings and the
  // pool.
  auto c = std::make_shared<Config>();
  c->options = options;
  c->proxies = std::move(proxies);
  c->ca_file = env_or_empty("SSL_CERT_FILE");
  c->ca_dir = env_or_empty("SSL_CERT_DIR");
  config_ = std::move(c);
}

Result<std::shared_ptr<Transfer>, HttpError> HttpClient::prepare(HttpRequest request, bool streaming,
                                                                 Sender<TransferEvent> events) const {
  // All checks run before a Transfer is made, so a bad request never reaches the engine.
  if (request.url.empty())
    return unexpected(HttpError{HttpErrorKind::invalid_request, "invalid request: empty URL"});
  // libcurl would pass a line break in a header straight onto the wire.
  for (const auto& [name, value] : request.headers) {
    if (!is_header_name(name))
      return unexpected(HttpError{HttpErrorKind::invalid_request, "invalid request: invalid header name"});
    if (!is_header_value(value))
      return unexpected(HttpError{HttpErrorKind::invalid_request, "invalid request: invalid header value"});
  }
  if (!is_header_value(request.content_type))
    return unexpected(HttpError{HttpErrorKind::invalid_request, "invalid request: invalid content type"});
  auto t = std::make_shared<Transfer>();
  // Reads request.url before the following lines move it; swapping the order would pick a proxy
  // for an empty URL.
  t->proxy = config_->proxies.proxy_for(request.url);
  t->no_proxy = config_->proxies.no_proxy;
  t->url = std::move(request.url);
  t->headers = std::move(request.headers);
  t->content_type = std::move(request.content_type);
  t->body = std::move(request.body);
  t->ca_file = config_->ca_file;
  t->ca_dir = config_->ca_dir;
  t->connect_timeout = config_->options.connect_timeout;
  t->streaming = streaming;
  t->max_body = config_->options.max_body_bytes;
  t->pool = pool_;
  t->events = std::move(events);
  return t;
}

Task<Result<HttpResponse, HttpError>> HttpClient::post(HttpRequest request) const {
  // One slot is enough, because a whole-body transfer reports one event before its channel ends.
  auto [tx, rx] = make_channel<TransferEvent>(1);
  auto prepared = prepare(std::move(request), false, std::move(tx));
  if (!prepared) co_return unexpected(std::move(prepared).error());
  AbortOnUnwind guard{*prepared};
  HttpEngine::instance().start(*prepared);
  std::optional<TransferEvent> ev = co_await rx.receive();
  // An event or the end of the channel means the transfer is over, so there is nothing left to
  // abort.
  guard.release();
  if (!ev) co_return unexpected(ended_early());
  if (auto* r = std::get_if<HttpResponse>(&*ev)) co_return std::move(*r);
  if (auto* e = std::get_if<HttpError>(&*ev)) co_return unexpected(std::move(*e));
  // A whole-body transfer is not expected to send a head or a frame.
  co_return unexpected(ended_early());
}

Task<Result<HttpStream, HttpError>> HttpClient::post_stream(HttpRequest request) const {
  auto [tx, rx] = make_channel<TransferEvent>(kStreamChannelCapacity);
  auto prepared = prepare(std::move(request), true, std::move(tx));
  if (!prepared) co_return unexpected(std::move(prepared).error());
  AbortOnUnwind guard{*prepared};
  HttpEngine::instance().start(*prepared);
  std::optional<TransferEvent> ev = co_await rx.receive();
  if (!ev) co_return unexpected(ended_early());
  if (auto* e = std::get_if<HttpError>(&*ev)) {
    // An error ends the transfer, so the guard must not abort it.
    guard.release();
    co_return unexpected(std::move(*e));
  }
  auto* head = std::get_if<HttpHead>(&*ev);
  // On this path the guard still holds the transfer and is left to abort it on return.
  if (!head) co_return unexpected(ended_early());
  // Moved out of the guard so its destructor does nothing; from here on, the stream aborts the
  // exchange if it is dropped early.
  std::shared_ptr<Transfer> t = std::move(guard.transfer);
  co_return HttpStream(std::move(t), std::move(rx), std::move(*head));
}

HttpStream& HttpStream::operator=(HttpStream&& o) noexcept {
  if (this != &o) {
    // The exchange this stream held is abandoned before it takes over the other one.
    abandon();
    transfer_ = std::move(o.transfer_);
    events_ = std::move(o.events_);
    head_ = std::move(o.head_);
    ended_ = o.ended_;
  }
  return *this;
}

HttpStream::~HttpStream() { abandon(); }

void HttpStream::abandon() noexcept {
  // Only an unfinished exchange is aborted; a second call finds transfer_ empty and does nothing
  // more.
  if (transfer_ && !ended_ && transfer_->engine) transfer_->engine->abort(transfer_);
  ended_ = true;
  events_.close();
  transfer_.reset();
}

Task<std::optional<Result<std::string, HttpError>>> HttpStream::next() {
  while (!ended_) {
    // Events that carry no body, such as a head, are skipped by the loop.
    std::optional<TransferEvent> ev = co_await events_.receive();
    if (!ev) {
      ended_ = true;
      break;
    }
    if (auto item = body_item(*ev)) co_return item;
  }
  co_return std::nullopt;
}

std::optional<Result<std::string, HttpError>> HttpStream::poll() {
  while (!ended_) {
    auto polled = events_.try_receive();
    // An empty or closed channel both give nothing without setting ended_, so reporting the end is
    // left to next().
    if (polled.state != decltype(polled)::State::item) return std::nullopt;
    if (auto item = body_item(*polled.item)) return item;
  }
  return std::nullopt;
}

std::optional<Result<std::string, HttpError>> HttpStream::body_item(TransferEvent& ev) {
  if (auto* frame = std::get_if<std::string>(&ev))
    return std::optional<Result<std::string, HttpError>>(std::move(*frame));
  if (auto* e = std::get_if<HttpError>(&ev)) {
    ended_ = true;
    return std::optional<Result<std::string, HttpError>>(unexpected(std::move(*e)));
  }
  return std::nullopt;
}

Task<Result<std::string, HttpError>> HttpStream::read_to_end(std::size_t limit) {
  std::string body;
  for (;;) {
    auto frame = co_await next();
    if (!frame) co_return body;
    if (!*frame) co_return unexpected(std::move(*frame).error());
    // The subtraction form cannot overflow, since body.size() never exceeds limit. With limit 10,
    // 8 bytes held and a 5-byte frame, 5 > 2 fails the read.
    if (frame->value().size() > limit - body.size()) {
      // Aborts the rest of the transfer; the bytes read so far are dropped.
      abandon();
      co_return unexpected(
          HttpError{HttpErrorKind::too_large, "response body exceeds " + std::to_string(limit) + " bytes"});
    }
    body += frame->value();
  }
}

} // namespace korvel
