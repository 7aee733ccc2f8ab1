/*
 * Turns provider failures into text, codes, HTTP statuses and retry classes, and builds Upstream
 * errors from failed HTTP answers. The streamed error_for_response reads a bounded body and hands
 * it to the synchronous overload, which looks up the request id and keeps a trimmed, capped body;
 * typed_parts gathers the four per-variant answers into one record.
 */
#include "providers/errors/provider_error.h"

#include "core/utf8_text.h"
#include "providers/http/http_client.h"

#include <charconv>

namespace korvel {

namespace {

// Merges the lambdas into one visitor so std::visit calls the one taking the held alternative; the
// deduction guide below lets Overload{...} be written without template arguments.
template <class... F> struct Overload : F... {
  using F::operator()...;
};
template <class... F> Overload(F...) -> Overload<F...>;

// Seconds as a 32-bit float in the shortest form that reads back the same,
// without exponent or a fractional part for whole numbers: 120, 0.2.
std::string seconds_text(std::chrono::nanoseconds d) {
  // Negative durations print as 0. Whole seconds and the remainder are converted separately:
  // 120'000'000'000 ns gives 120.0f, printed "120"; 200'000'000 ns gives 0.2f, printed "0.2".
  auto count = d.count() < 0 ? 0 : d.count();
  float secs = static_cast<float>(count / 1'000'000'000) +
               static_cast<float>(count % 1'000'000'000) / 1'000'000'000.0f;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

} // namespace

std::string ProviderError::to_string() const {
  return std::visit(Overload{
                        [](const InvalidRequest& e) { return "invalid request: " + e.message; },
                        [](const Auth&) { return std::string("auth failed (401/403)"); },
                        [](const RateLimited&) { return std::string("rate limited (429)"); },
                        [](const Upstream& e) {
                          std::string out = "upstream status " + std::to_string(e.status);
                          if (e.body) {
                            out += ": ";
                            // Newlines are swapped only from start onward, in the appended body,
                            // so the text stays on one line; a byte-wise swap cannot touch UTF-8
                            // continuation bytes, which are never 0x0A.
                            std::size_t start = out.size();
                            out += utf8::prefix_chars(*e.body, 200);
                            for (std::size_t i = start; i < out.size(); ++i)
                              if (out[i] == '\n') out[i] = ' ';
                          }
                          if (e.request_id) out += " [request-id: " + *e.request_id + "]";
                          return out;
                        },
                        [](const Transport& e) { return "transport error: " + e.message; },
                        [](const CircuitOpen&) { return std::string("circuit open (upstream failing)"); },
                        [](const Timeout& e) { return "timed out after " + seconds_text(e.after) + "s"; },
                    },
                    value);
}

std::string_view ProviderError::code() const noexcept {
  // Indexed by value.index(), so this list must stay in the variant's alternative order; adding or
  // reordering an alternative without updating it shifts every code.
  static constexpr std::string_view kCodes[] = {"invalid_request", "authentication_error", "rate_limited",
                                                "upstream_error",  "transport_error",      "circuit_open",
                                                "timeout"};
  return kCodes[value.index()];
}

std::optional<std::uint16_t> ProviderError::http_status() const noexcept {
  return std::visit(Overload{
                        [](const InvalidRequest&) -> std::optional<std::uint16_t> { return 400; },
                        [](const Auth&) -> std::optional<std::uint16_t> { return 401; },
                        [](const RateLimited&) -> std::optional<std::uint16_t> { return 429; },
                        [](const Upstream& e) -> std::optional<std::uint16_t> { return e.status; },
                        [](const Transport&) -> std::optional<std::uint16_t> { return std::nullopt; },
                        [](const CircuitOpen&) -> std::optional<std::uint16_t> { return 503; },
                        [](const Timeout&) -> std::optional<std::uint16_t> { return 504; },
                    },
                    value);
}

bool ProviderError::retryable() const noexcept {
  // An Upstream answer is retryable only for 5xx (503 yes, 404 no); of the rest, only
  // InvalidRequest and Auth are not retryable.
  if (const auto* u = std::get_if<Upstream>(&value)) return u->status >= 500;
  return !is<InvalidRequest>() && !is<Auth>();
}

ProviderError::TypedParts ProviderError::typed_parts() const {
  TypedParts p;
  p.code = std::string(code());
  p.message = to_string();
  p.retryable = retryable();
  p.http_status = http_status();
  // Only Upstream errors carry a request id, and their whole kept body goes under details
  // "upstream_body", not just the 200-character cut in message.
  if (const auto* u = std::get_if<Upstream>(&value)) {
    p.request_id = u->request_id;
    if (u->body) p.details["upstream_body"] = *u->body;
  }
  return p;
}

std::optional<std::string> provider_request_id(const HeaderMap& headers,
                                               std::optional<std::string_view> extra_header) {
  std::optional<std::string_view> found = headers.get("x-request-id");
  if (!found) found = headers.get("request-id");
  if (!found && extra_header) found = headers.get(*extra_header);
  if (!found) return std::nullopt;
  // Control bytes and any byte above 0x7E, including UTF-8 multi-byte text, reject the whole
  // value; tab is the one control allowed.
  for (unsigned char c : *found)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return std::string(*found);
}

ProviderError error_for_response(std::uint16_t status, const HeaderMap& headers,
                                 std::optional<std::string_view> body,
                                 std::optional<std::string_view> extra_header) {
  // These statuses return before headers or body are looked at, so Auth and RateLimited errors
  // carry neither request id nor body.
  if (status == 401 || status == 403) return ProviderError::auth();
  if (status == 429) return ProviderError::rate_limited();
  std::optional<std::string> request_id = provider_request_id(headers, extra_header);
  std::optional<std::string> kept;
  if (body) {
    std::string text = utf8::lossy(*body);
    // A body that trims to nothing keeps no body at all; otherwise at most 2048 characters of the
    // trimmed lossy text are kept.
    std::string_view trimmed = utf8::trim(text);
    if (!trimmed.empty()) kept = std::string(utf8::prefix_chars(trimmed, 2048));
  }
  return ProviderError::upstream(status, std::move(kept), std::move(request_id));
}

Task<ProviderError> error_for_response(HttpStream response, std::optional<std::string> extra_header) {
  std::uint16_t status = response.status();
  HeaderMap headers = response.headers();
  std::string body;
  bool read_ok = true;
  // The frame that crosses the limit is appended whole and cut back below. An empty optional ends
  // the stream; an error frame makes the body absent rather than partial.
  while (body.size() < kErrorBodyReadLimit) {
    auto frame = co_await response.next();
    if (!frame) break;
    if (!*frame) {
      read_ok = false;
      break;
    }
    body += frame->value();
  }
  // Cutting at a byte count may split a multi-byte sequence; the other overload passes the body
  // through utf8::lossy before keeping it.
  if (body.size() > kErrorBodyReadLimit) body.resize(kErrorBodyReadLimit);
  co_return error_for_response(status, headers,
                               read_ok ? std::optional<std::string_view>(body) : std::nullopt, extra_header);
}

} // namespace korvel
