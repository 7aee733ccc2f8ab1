// Provider errors as the contract's typed error document.
#include "core/chat/writer.h"
#include "providers/errors/typed_error.h"

#include <chrono>
#include <gtest/gtest.h>

namespace korvel {
namespace {

// Each tuple holds the error, the provider name and the exact compact JSON. provider and
// request_id appear only when given. The transport error has no http_status. For upstream errors,
// 404 is not retryable and 500 is. The body goes under details.upstream_body, and the request id
// appears both in the message and as its own field.
TEST(TypedError, EveryVariant) {
  using namespace std::chrono_literals;
  const std::vector<std::tuple<ProviderError, std::optional<std::string>, std::string>> cases = {
      {ProviderError::invalid_request("bad"), "openai",
       R"j({"code":"invalid_request","message":"invalid request: bad","retryable":false,"http_status":400,)j"
       R"j("provider":"openai"})j"},
      {ProviderError::auth(), std::nullopt,
       R"j({"code":"authentication_error","message":"auth failed (401/403)","retryable":false,"http_status":401})j"},
      {ProviderError::rate_limited(), "groq",
       R"j({"code":"rate_limited","message":"rate limited (429)","retryable":true,"http_status":429,)j"
       R"j("provider":"groq"})j"},
      {ProviderError::upstream(404, "not found", "abc"), "openai",
       R"j({"code":"upstream_error","message":"upstream status 404: not found [request-id: abc]","retryable":false,)j"
       R"j("http_status":404,"provider":"openai","request_id":"abc","details":{"upstream_body":"not found"}})j"},
      {ProviderError::upstream(500, std::nullopt, std::nullopt), std::nullopt,
       R"j({"code":"upstream_error","message":"upstream status 500","retryable":true,"http_status":500})j"},
      {ProviderError::transport("reset"), "x",
       R"j({"code":"transport_error","message":"transport error: reset","retryable":true,"provider":"x"})j"},
      {ProviderError::circuit_open(), std::nullopt,
       R"j({"code":"circuit_open","message":"circuit open (upstream failing)","retryable":true,"http_status":503})j"},
      {ProviderError::timeout(30s), std::nullopt,
       R"j({"code":"timeout","message":"timed out after 30s","retryable":true,"http_status":504})j"},
  };
  // The error's own text labels the failing case.
  for (const auto& [error, provider, expected] : cases)
    EXPECT_EQ(to_json_text(as_typed(error, provider)), expected) << error.to_string();
}

} // namespace
} // namespace korvel
