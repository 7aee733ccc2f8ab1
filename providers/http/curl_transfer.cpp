/*
 * Drives one libcurl exchange from setup to its last event. configure builds the header list and
 * points libcurl's header and body callbacks at the Transfer. on_header collects the final head
 * and, for streams, hands it over; on_body either gathers a bounded whole body or forwards frames,
 * pausing when the channel is full. The callbacks record why they stopped in receiver_gone or
 * too_large, and report_end turns those flags or libcurl's code into one closing outcome before
 * finishing the channel.
 */
#include "providers/http/curl_transfer.h"

#include "providers/http/header_line.h"
#include "providers/http/http_engine.h"

#include <string_view>

namespace korvel {

namespace {

// Hands the response head to a streaming consumer (once).
void send_head(Transfer& t) {
  // Marked before the push, so a head the closed channel refused is not offered again by on_body
  // or report_end.
  t.head_sent = true;
  if (!t.events.push(HttpHead{t.status, t.response_headers})) t.receiver_gone = true;
}

// libcurl's header callback: returning anything other than n aborts the transfer, which is how a
// vanished receiver stops it.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t.head_complete) return n; // trailers
  HeaderLine line = parse_header_line(std::string_view(data, n));
  switch (line.kind) {
  case HeaderLine::Kind::status:
    // A new header block: an interim 1xx answer is followed by the real one.
    t.status = line.status;
    t.response_headers = HeaderMap();
    break;
  case HeaderLine::Kind::end:
    // An interim 1xx block also ends with an empty line, but only a status of 200 or more
    // completes the head; after 100 then 200, the 200 block's status and fields are what remain.
    if (t.status >= 200) {
      t.head_complete = true;
      if (t.streaming) {
        send_head(t);
        if (t.receiver_gone) return 0; // nobody waits for this answer: stop it
      }
    }
    break;
  case HeaderLine::Kind::field:
    t.response_headers.append(line.name, std::string(line.value));
    break;
  case HeaderLine::Kind::ignored:
    break;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (!t.streaming) {
    // Written as a subtraction so it cannot overflow, because this check keeps
    // response_body.size() at or below max_body. With max_body 100, 90 bytes held and a 20-byte
    // chunk, 20 > 10 sets too_large.
    if (n > t.max_body - t.response_body.size()) {
      t.too_large = true;
      return 0; // aborts the transfer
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
    // Retried with a notification, since the consumer may have made room between the two calls; a
    // send that succeeds here means no pause.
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
  // Still full: the transfer stops here until the notification registered above has the engine
  // resume it.
  t.paused = true;
  t.engine->count_pause();
  return CURL_WRITEFUNC_PAUSE;
}

} // namespace

curl_slist* build_header_list(const Transfer& t) {
  curl_slist* list = nullptr;
  // curl_slist_append returns null on failure and leaves the list as it was, so the list built so
  // far is kept and that line is left out.
  auto add = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown) list = grown;
  };
  for (const auto& [name, value] : t.headers) {
    // Framing is ours to decide; a caller's copy could only corrupt it.
    if (same_header_name("content-type", name) || same_header_name("content-length", name) ||
        same_header_name("transfer-encoding", name))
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
  // Stored on the Transfer so release_easy can free it; libcurl keeps only the pointer, so the
  // list must outlive the run.
  t.header_list = build_header_list(t);
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // libcurl writes its detail text into this buffer, and error_from_curl prefers that text to the
  // generic message.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text);
#if LIBCURL_VERSION_NUM >= 0x075500
  // Only plain HTTP and HTTPS URLs are accepted; newer libcurl takes the list as a string, older
  // libcurl as a bitmask.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // The size is set before the data, so a body containing NUL bytes goes out whole; libcurl does
  // not copy the data, so t.body must stay unchanged for the whole run.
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

void release_easy(Transfer& t) noexcept {
  curl_easy_cleanup(t.easy);
  t.easy = nullptr;
  curl_slist_free_all(t.header_list);
  t.header_list = nullptr;
}

void report_end(Transfer& t, CURLcode rc, bool aborted) {
  // The order matters: a vanished receiver and an oversized body both stop the transfer from
  // inside a callback, which also leaves rc set to a libcurl error, and only these flags tell the
  // two causes apart.
  if (aborted || t.receiver_gone) {
    t.events.push(TransferEvent(HttpError{HttpErrorKind::aborted, "transfer aborted"}));
  } else if (t.too_large) {
    t.events.push(TransferEvent(HttpError{HttpErrorKind::too_large,
                                          "response body exceeds " + std::to_string(t.max_body) + " bytes"}));
  } else if (rc != CURLE_OK) {
    t.events.push(TransferEvent(std::in_place_type<HttpError>, error_from_curl(rc, t.error_text)));
  } else if (t.streaming) {
    // A successful stream ends when the channel closes; the head is sent here only when no body
    // chunk arrived to carry it.
    if (!t.head_sent) send_head(t);
  } else {
    t.events.push(
        TransferEvent(HttpResponse{t.status, std::move(t.response_headers), std::move(t.response_body)}));
  }
  // Always called, so a consumer waiting on the channel learns of the end whatever the outcome.
  t.events.finish();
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

} // namespace korvel
