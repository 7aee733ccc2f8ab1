// The pieces every typed adapter shares: the transport request of a call.
#include "core/chat/reader.h"
#include "providers/typed/chat_provider.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// Parses a request that fills every metadata field, then checks where each one lands in the
// transport request: session_id becomes the affinity key, the other fields become attribution, and
// the body and headers pass through.
TEST(ChatProvider, TransportRequestOfACall) {
  auto request = parse_chat_request(
      R"({"model":"m","messages":[],"metadata":{"session_id":"s","virtual_key_id":"vk","subject_id":"u",)"
      R"("group_id":"g","route":"r","run_id":"run"}})");
  ASSERT_TRUE(request);
  HeaderMap wire;
  wire.set("x-a", "1");
  ProviderRequest plain = provider_request_observed(*request, nlohmann::json{{"k", 1}}, wire, std::nullopt);
  EXPECT_EQ(plain.model, "m");
  EXPECT_EQ(plain.affinity_key, "s");
  EXPECT_EQ(plain.attribution.virtual_key_id, "vk");
  EXPECT_EQ(plain.attribution.subject_id, "u");
  EXPECT_EQ(plain.attribution.group_id, "g");
  EXPECT_EQ(plain.attribution.route, "r");
  EXPECT_EQ(plain.body, (nlohmann::json{{"k", 1}}));
  EXPECT_EQ(plain.headers.get("x-a"), "1");
  // With no attempt context (std::nullopt), the request carries no attempt.
  EXPECT_FALSE(plain.attempt);

  // The channel only has to exist for the context; nothing is read from it in this test.
  auto [tx, rx] = make_channel<AttemptObservation>(4);
  AttemptContext context(std::make_shared<SharedAttemptContext>(std::move(tx), "call", CallId{}));
  // Passing a context sets the attempt, even when the body is null and the headers are empty.
  EXPECT_TRUE(provider_request_observed(*request, nullptr, {}, context).attempt);
}

} // namespace
} // namespace korvel
