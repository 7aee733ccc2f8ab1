// curl_transfer: one exchange on a libcurl easy handle — its state, its
// setup, the callbacks libcurl calls while it runs, and how it ends.
//
// Everything here runs on the engine's transfer thread (see http_engine.h),
// and the callbacks never call libcurl: they only read what libcurl hands
// them and talk to the transfer's channel. A body frame the consumer cannot
// take yet pauses the transfer (CURL_WRITEFUNC_PAUSE); the consumer making
// room asks the engine to resume it.
#pragma once

#include "providers/http/http_message.h"
#include "providers/runtime/channel.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <curl/curl.h>
#include <memory>
#include <string>
#include <variant>

namespace korvel {

class HttpEngine;
class HttpPool;

// What a transfer reports on its channel. Whole-body transfers send one
// HttpResponse or HttpError. Streamed transfers send the HttpHead, then body
// frames (std::string), then either the end of the channel or one HttpError.
using TransferEvent = std::variant<HttpHead, std::string, HttpResponse, HttpError>;

// One exchange. Built by HttpClient, then owned by the transfer thread while
// it runs; the fields under "transfer thread" are touched only there.
struct Transfer : std::enable_shared_from_this<Transfer> {
  // Set before start(), read-only afterwards.
  std::string url;
  HeaderMap headers;
  std::string content_type;
  std::string body;
  std::string proxy;    // "" for none
  std::string no_proxy; // libcurl list syntax
  std::string ca_file;  // SSL_CERT_FILE, "" when unset
  std::string ca_dir;   // SSL_CERT_DIR, "" when unset
  std::chrono::milliseconds connect_timeout{10'000};
  bool streaming = false;
  std::size_t max_body = 0; // whole-body limit
  std::shared_ptr<HttpPool> pool;
  Sender<TransferEvent> events;

  // Transfer thread.
  HttpEngine* engine = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  std::uint16_t status = 0;
  HeaderMap response_headers;
  bool head_complete = false;
  bool head_sent = false;
  bool paused = false;
  bool too_large = false;
  bool receiver_gone = false;
  std::string response_body;
};

// The request's header lines: the caller's headers without the framing ones,
// our Content-Type and an empty Expect. The caller frees it.
curl_slist* build_header_list(const Transfer& t);

// Sets up `t.easy` (already created) for its request: URL, body, header list
// (kept in `t.header_list`), callbacks, timeouts, proxy, TLS and, when
// given, the pool's share.
void configure(Transfer& t, CURLSH* share);

// Frees the easy handle and the header list, once the handle has left the
// multi handle.
void release_easy(Transfer& t) noexcept;

// Hands the transfer's outcome to its consumer and ends its channel: the
// answer, the head of a stream whose body was empty, or one error.
void report_end(Transfer& t, CURLcode rc, bool aborted);

// A libcurl failure as the HttpError the caller sees, with libcurl's detail
// text (never the request's headers, body or path).
HttpError error_from_curl(CURLcode rc, const char* detail);

} // namespace korvel
