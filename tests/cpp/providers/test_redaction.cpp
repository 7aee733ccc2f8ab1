// A handle's credential redacted from the texts of an error.
#include "providers/errors/redaction.h"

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
