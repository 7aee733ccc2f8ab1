/*
 * Checks how provider errors render as text and split into typed parts, and how errors are built
 * from an HTTP status, headers and body. Each table case goes through both to_string and
 * typed_parts, and the message part must equal the text exactly. error_for_response is driven once
 * with an in-memory body and once with a chunked response from a local test server, whose body it
 * has to read to the end. provider_request_id is checked for header precedence and for rejecting
 * values that hold control or non-ASCII bytes.
 */
#include "providers/errors/provider_error.h"
#include "providers/http/http_client.h"
#include "tests/cpp/support/http_test_server.h"
#include "tests/cpp/support/run_sync.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Parts = ProviderError::TypedParts;

TEST(ProviderError, VariantsAsTextAndTypedParts) {
  struct Case {
    ProviderError error;
    std::string text;
    std::string code;
    // Left empty only for transport errors, which carry no HTTP status.
    std::optional<std::uint16_t> status;
    bool retryable;
  };
  // Among upstream cases only 500 is retryable here. A present but empty body still adds ": ", so
  // presence rather than content decides. Timeouts print seconds in short decimal form: 200ms
  // gives 0.2s, and 24*365*100 hours = 876000 h * 3600 = 3153600000s, with no overflow or
  // exponent.
  std::vector<Case> cases = {
      {ProviderError::invalid_request("messages must be a JSON array"),
       "invalid request: messages must be a JSON array", "invalid_request", 400, false},
      {ProviderError::auth(), "auth failed (401/403)", "authentication_error", 401, false},
      {ProviderError::rate_limited(), "rate limited (429)", "rate_limited", 429, true},
      {ProviderError::upstream(500, std::nullopt, std::nullopt), "upstream status 500", "upstream_error", 500,
       true},
      {ProviderError::upstream(404, "not found", "abc"), "upstream status 404: not found [request-id: abc]",
       "upstream_error", 404, false},
      {ProviderError::upstream(499, "", std::nullopt), "upstream status 499: ", "upstream_error", 499, false},
      {ProviderError::transport("connection failed: refused"), "transport error: connection failed: refused",
       "transport_error", std::nullopt, true},
      {ProviderError::circuit_open(), "circuit open (upstream failing)", "circuit_open", 503, true},
      {ProviderError::timeout(120s), "timed out after 120s", "timeout", 504, true},
      {ProviderError::timeout(30s), "timed out after 30s", "timeout", 504, true},
      {ProviderError::timeout(200ms), "timed out after 0.2s", "timeout", 504, true},
      {ProviderError::timeout(1500ms), "timed out after 1.5s", "timeout", 504, true},
      {ProviderError::timeout(1ms), "timed out after 0.001s", "timeout", 504, true},
      {ProviderError::timeout(std::chrono::hours(24 * 365 * 100)), "timed out after 3153600000s", "timeout",
       504, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    Parts p = c.error.typed_parts();
    EXPECT_EQ(p.code, c.code) << c.text;
    EXPECT_EQ(p.message, c.text);
    EXPECT_EQ(p.http_status, c.status) << c.text;
    EXPECT_EQ(p.retryable, c.retryable) << c.text;
    EXPECT_EQ(c.error.retryable(), c.retryable) << c.text;
    // Details get exactly one entry only when the error is Upstream with a body. Every other case,
    // including upstream without a body, must give an empty object.
    bool upstream_with_body = c.error.is<ProviderError::Upstream>() &&
                              std::get<ProviderError::Upstream>(c.error.value).body.has_value();
    EXPECT_EQ(p.details.size(), upstream_with_body ? 1u : 0u) << c.text;
    EXPECT_TRUE(p.details.is_object());
  }
  // The request id also appears as its own field, not only inside the text.
  Parts p = ProviderError::upstream(404, "not found", "abc").typed_parts();
  EXPECT_EQ(p.request_id, "abc");
  EXPECT_EQ(p.details, nlohmann::json({{"upstream_body", "not found"}}));
  EXPECT_FALSE(ProviderError::auth().typed_parts().request_id);
}

// The body starts with a carriage return, then 250 pieces in which every tenth is a newline and
// the rest are two-byte characters. The text must drop the newlines, keep the carriage return and
// stop at 200 characters, not 200 bytes.
TEST(ProviderError, UpstreamTextShowsTheFirst200CharactersOnOneLine) {
  std::string body = "\r";
  for (int i = 0; i < 250; ++i)
    body += i % 10 == 9 ? "\n" : "\xC3\xA9"; // 2-byte characters
  auto text = ProviderError::upstream(503, body, std::nullopt).to_string();
  std::string shown = text.substr(std::string("upstream status 503: ").size());
  EXPECT_EQ(shown.find('\n'), std::string::npos);
  EXPECT_EQ(shown[0], '\r') << "carriage returns stay";
  std::size_t chars = 0;
  // Counts only bytes that are not UTF-8 continuation bytes (top bits 10), so the total is
  // characters and shows the cut fell on a character boundary.
  for (unsigned char c : shown)
    chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 200u);
}

TEST(ProviderError, ErrorForResponse) {
  // Gives every case a request id, so the " [request-id: abc]" suffix shows where the id is kept.
  HeaderMap ids;
  ids.set("X-Request-Id", "abc");
  struct Case {
    std::uint16_t status;
    std::optional<std::string> body;
    std::string text;
  };
  // Empty, missing and whitespace-only bodies (including non-ASCII white space) all drop the ": "
  // part. Other bodies are trimmed, and an invalid byte is replaced rather than copied. 401, 403
  // and 429 map to fixed variants that show neither body nor request id.
  std::vector<Case> cases = {
      {500, "", "upstream status 500 [request-id: abc]"},
      {500, " \t\r\n\xC2\xA0 ", "upstream status 500 [request-id: abc]"}, // Unicode white space only
      {500, std::nullopt, "upstream status 500 [request-id: abc]"},
      {404, "  not found\n", "upstream status 404: not found [request-id: abc]"},
      {400, "bad \xFF byte", "upstream status 400: bad \xEF\xBF\xBD byte [request-id: abc]"},
      {401, "who?", "auth failed (401/403)"},
      {403, "no", "auth failed (401/403)"},
      {429, "slow down", "rate limited (429)"},
  };
  for (const auto& c : cases) {
    auto e = error_for_response(
        c.status, ids, c.body ? std::optional<std::string_view>(*c.body) : std::nullopt, std::nullopt);
    EXPECT_EQ(e.to_string(), c.text);
  }
  auto auth = error_for_response(403, ids, "no", std::nullopt);
  // The auth variant reports 401 even when the response was 403.
  EXPECT_EQ(auth.typed_parts().http_status, 401);
  // Without headers no suffix is added. A blank body is dropped, so details stay empty, yet a 500
  // remains retryable.
  auto blank = error_for_response(500, {}, "   ", std::nullopt);
  EXPECT_EQ(blank.to_string(), "upstream status 500");
  EXPECT_TRUE(blank.typed_parts().retryable);
  EXPECT_TRUE(blank.typed_parts().details.empty());

  // The stored body is capped at 2048 bytes while the text shows only its first 200 characters.
  auto big = error_for_response(503, {}, std::string(5000, 'x'), std::nullopt);
  const auto& up = std::get<ProviderError::Upstream>(big.value);
  EXPECT_EQ(up.body->size(), 2048u);
  EXPECT_EQ(big.to_string(), "upstream status 503: " + std::string(200, 'x'));
}

TEST(ProviderError, RequestIdFromHeaders) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> extra;
    std::optional<std::string> expected;
  };
  // x-request-id wins over request-id, and names match case-insensitively. A provider-specific
  // header counts only when passed as the extra name. A value with a control byte or a non-ASCII
  // byte gives no id, with no fallback to request-id, while tab and space are allowed. An empty
  // value comes back as an empty string, not as nothing.
  std::vector<Case> cases = {
      {{{"x-request-id", "a"}, {"request-id", "b"}}, std::nullopt, "a"},
      {{{"Request-Id", "b"}}, std::nullopt, "b"},
      {{{"anthropic-request-id", "c"}}, "anthropic-request-id", "c"},
      {{{"anthropic-request-id", "c"}}, std::nullopt, std::nullopt},
      {{{"x-request-id", "bad\x01"}, {"request-id", "b"}}, std::nullopt, std::nullopt},
      {{{"x-request-id", "caf\xC3\xA9"}}, std::nullopt, std::nullopt},
      {{{"x-request-id", "tab\tok ~"}}, std::nullopt, "tab\tok ~"},
      {{{"x-request-id", ""}}, std::nullopt, ""},
      {{}, "x-other", std::nullopt},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    for (const auto& [n, v] : c.headers)
      h.append(n, v);
    auto extra = c.extra ? std::optional<std::string_view>(*c.extra) : std::nullopt;
    // Prints the first header value so a failing case can be identified.
    EXPECT_EQ(provider_request_id(h, extra), c.expected) << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

TEST(ProviderError, ErrorForAStreamedAnswerReadsItsBody) {
  testing::TestServer server([](const testing::ReceivedRequest&, testing::Connection& c) {
    // The status line and the request id arrive first, and the body follows in two chunks that
    // must be joined.
    c.write("HTTP/1.1 503 X\r\nanthropic-request-id: req_9\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.write_chunk("overloaded");
    c.write_chunk(", try later\n");
    c.end_chunks();
  });
  auto text = testing::run_sync([](std::string url) -> Task<std::string> {
    HttpRequest r;
    r.url = std::move(url);
    auto stream = co_await HttpClient().post_stream(std::move(r));
    if (!stream) co_return stream.error().message;
    // This overload consumes the open stream and reads its chunked body before building the error.
    // The trailing newline ends up trimmed.
    auto e = co_await error_for_response(std::move(*stream), std::string("anthropic-request-id"));
    co_return e.to_string();
  }(server.url()));
  EXPECT_EQ(text, "upstream status 503: overloaded, try later [request-id: req_9]");
}

} // namespace
} // namespace korvel
