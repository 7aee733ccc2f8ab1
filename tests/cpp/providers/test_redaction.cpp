// A handle's secrets redacted from the texts of an error, in every form an echo takes.
#include "providers/errors/redaction.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvel {
namespace {

constexpr std::string_view kKey = "sk-live-0123456789";

TEST(Redaction, Texts) {
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"no secret here", "no secret here"},
      {"Bearer sk-live-0123456789", "Bearer [redacted]"},
      {"sk-live-0123456789sk-live-0123456789 and sk-live-0123456789.",
       "[redacted][redacted] and [redacted]."},
      // A start of the key cut off at the end of a text, once it is long enough to tell.
      {"body cut at sk-live-01", "body cut at [redacted]"},
      {"ends in sk-l", "ends in [redacted]"},
      {"ends in sk-", "ends in sk-"},
      // The key's start elsewhere, or its end, is ordinary text.
      {"sk-live-01 then more", "sk-live-01 then more"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    redact(text, kKey);
    EXPECT_EQ(text, c.expected) << c.text;
  }
  // Short credentials are no real secret and would deface ordinary words.
  std::string text = "ollama stream error";
  redact(text, "ollama");
  EXPECT_EQ(text, "ollama stream error");
}

// Upstreams echo what they were sent in the forms their bodies use: inside
// a JSON string (any character may be a \uXXXX escape, "/" may be "\/") or
// percent-encoded in a URL. A reader decoding the body would find the key.
TEST(Redaction, EncodedEchoes) {
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {R"({"error":"bad key \u0073k-live-0123456789"})", R"({"error":"bad key [redacted]"})"},
      {R"(\u0073\u006B\u002d\u006c\u0069\u0076\u0065\u002D0123456789!)", "[redacted]!"},
      {R"(sk-live-01234\u0035\u0036789 and sk-live-0123456789)", "[redacted] and [redacted]"},
      {"?key=sk%2Dlive%2D0123456789&x=1", "?key=[redacted]&x=1"},
      {"%73%6b%2d%6C%69%76%65-0123456789", "[redacted]"},
      // Cut off at the end of a text, inside an escape too.
      {R"(body cut at \u0073k-l)", "body cut at [redacted]"},
      {R"(body cut at sk-l\u00)", "body cut at [redacted]"},
      {"body cut at sk%2Dl%6", "body cut at [redacted]"},
      // Escapes that spell something else, or too little of the key.
      {R"(\u0073x-live-0123456789)", R"(\u0073x-live-0123456789)"},
      {R"(\u0073k-)", R"(\u0073k-)"},
      {R"(sk-live-012345678\u0039)"
       "9",
       "[redacted]9"},
      {R"(\uZZ73k-live-0123456789)", R"(\uZZ73k-live-0123456789)"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    redact(text, kKey);
    EXPECT_EQ(text, c.expected) << c.text;
  }
  const std::string kWide = "kl\xc3\xbc\xc3\x9f"
                            "el-\xf0\x9f\x91\x8b"
                            "-123"; // klüßel-👋-123
  // "/" as "\/", any character of a non-ASCII key as \uXXXX (a surrogate
  // pair beyond the BMP), and a space as "+" in a query.
  const std::vector<std::pair<std::string, std::string>> keyed = {
      {"ab/cd/ef/gh", R"(x ab\/cd\/ef/gh y)"},
      {"ab/cd/ef/gh", "x ab%2Fcd%2fef%2Fgh y"},
      {"Bearer tok-0123456789", "x Bearer+tok-0123456789 y"},
      {"Bearer tok-0123456789", R"(x Bearer\u0020tok-0123456789 y)"},
      {kWide, R"(x kl\u00fc\u00DFel-\ud83d\udc4b-123 y)"},
      {kWide, "x kl%C3%BC%C3%9Fel-%F0%9F%91%8B-123 y"},
      {kWide, R"(x kl\u00fc)"
              "\xc3\x9f"
              R"(el-\uD83D\uDC4B-123 y)"},
  };
  for (const auto& [key, echo] : keyed) {
    std::string text = echo;
    redact(text, key);
    EXPECT_EQ(text, "x [redacted] y") << echo;
  }
}

TEST(Redaction, TheSecretsOfAHandle) {
  HeaderMap headers;
  headers.set("api-key", "azure-0123456789");
  headers.set("X-Api-Key", "xk-0123456789");
  headers.set("Authorization", "Bearer tok-0123456789");
  headers.set("x-goog-api-key", "goog-9876543210");
  headers.set("x-upstream-token", "ut-0123456789");
  headers.set("x-client-secret", "cs-0123456789");
  headers.set("proxy-authorization", "Basic dXNlcjpwYXNzd29yZA==");
  headers.set("cookie", "theme=dark; session=sess-0123456789");
  headers.set("x-trace", "trace-0123456789");
  headers.set("openai-organization", "org-0123456789");
  headers.set("x-short-key", "short");
  std::vector<std::string> secrets = handle_secrets("sk-live-0123456789", headers);
  std::sort(secrets.begin(), secrets.end());
  EXPECT_EQ(secrets, (std::vector<std::string>{"Basic dXNlcjpwYXNzd29yZA==", "Bearer tok-0123456789",
                                               "azure-0123456789", "cs-0123456789",
                                               "dXNlcjpwYXNzd29yZA==", "goog-9876543210", "sess-0123456789",
                                               "sk-live-0123456789", "theme=dark; session=sess-0123456789",
                                               "tok-0123456789", "ut-0123456789", "xk-0123456789"}));

  // Every one is redacted from every text of an error, the longest first.
  ProviderError e = ProviderError::upstream(
      500, R"(got Bearer tok-0123456789, sess-0123456789 and goog\u002d9876543210; org-0123456789)",
      std::string("azure-0123456789"));
  ProviderError r = redacted(std::move(e), secrets);
  const auto& u = std::get<ProviderError::Upstream>(r.value);
  EXPECT_EQ(*u.body, "got [redacted], [redacted] and [redacted]; org-0123456789");
  EXPECT_EQ(*u.request_id, "[redacted]");
}

TEST(Redaction, EveryTextOfAnError) {
  const std::string echo = "rejected " + std::string(kKey);
  EXPECT_EQ(redacted(ProviderError::transport(echo), kKey).to_string(),
            "transport error: rejected [redacted]");
  EXPECT_EQ(redacted(ProviderError::invalid_request(echo), kKey).to_string(),
            "invalid request: rejected [redacted]");
  ProviderError upstream = redacted(ProviderError::upstream(500, echo, std::string(kKey)), kKey);
  const auto& u = std::get<ProviderError::Upstream>(upstream.value);
  EXPECT_EQ(std::tie(*u.body, *u.request_id), std::tie("rejected [redacted]", "[redacted]"));
  EXPECT_EQ(redacted(ProviderError::transport(echo), "").to_string(), "transport error: " + echo);
}

} // namespace
} // namespace korvel
