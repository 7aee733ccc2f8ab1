// The Chat Completions transport on its own: the role check it applies
// before sending, and the wire form of its calls against a local server.
#include "core/json/json_doc.h"
#include "core/json/json_value.h"
#include "providers/family/family_transport.h"
#include "providers/handles/provider_runtime.h"
#include "providers/openai_compat/family.h"
#include "tests/cpp/support/contract_json.h"
#include "tests/cpp/support/http_test_server.h"
#include "tests/cpp/support/run_sync.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using testing::Connection;
using testing::ReceivedRequest;
using testing::run_sync;
using testing::TestServer;

using testing::parsed;

// Each case pairs a request body with the error text expected after the "invalid request: "
// prefix, and an empty text means the check passes. A body without a messages key, an empty array,
// and even a top-level array like [1] all pass, so messages are only inspected when a messages
// member is found. The last case shows the check stops at the first bad message instead of
// collecting every fault.
TEST(OpenAiTransport, ChatMessageRoles) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", ""},
      {R"({"messages":[]})", ""},
      {R"([1])", ""},
      {R"({"messages":[{"role":"developer"},{"role":"system"},{"role":"user"},{"role":"assistant"},)"
       R"({"role":"tool","tool_call_id":"t"},{"role":"function","name":"f"}]})",
       ""},
      {R"({"messages":{}})", "messages must be a JSON array"},
      {R"({"messages":[{"role":"user"},"hi"]})", "messages[1] must be an object"},
      {R"({"messages":[{"content":"x"}]})", "messages[0].role must be a string"},
      {R"({"messages":[{"role":null}]})", "messages[0].role must be a string"},
      {R"({"messages":[{"role":"User"}]})",
       R"(messages[0]: unsupported Chat Completions message role "User")"},
      {R"({"messages":[{"role":"a\"b\n"}]})",
       R"(messages[0]: unsupported Chat Completions message role "a\"b\n")"},
      {R"({"messages":[{"role":"user"},{"role":"user"},{"role":"tool"}]})",
       "messages[2] with role=tool requires tool_call_id"},
      {R"({"messages":[{"role":"tool","tool_call_id":""}]})",
       "messages[0] with role=tool requires tool_call_id"},
      {R"({"messages":[{"role":"function","name":7}]})", "messages[0] with role=function requires name"},
      // The first failing message decides.
      {R"({"messages":[{"role":"function"},{"role":"bot"}]})",
       "messages[0] with role=function requires name"},
  };
  for (const auto& [body, error] : cases) {
    auto r = validate_openai_chat_messages(parsed(body));
    // A success becomes the empty string and an expected error gains the "invalid request: "
    // prefix, so both outcomes compare as one string. The body is streamed into the failure
    // message so a failing case names itself.
    EXPECT_EQ(r ? "" : r.error().to_string(), error.empty() ? "" : "invalid request: " + error) << body;
  }
  // The role enum converts both ways: a wire string parses to its enumerator and an enumerator
  // prints back as the same lowercase string.
  EXPECT_EQ(parse_openai_chat_role("function"), OpenAiChatRole::function);
  EXPECT_EQ(to_string(OpenAiChatRole::developer), "developer");
}

// The settings the runtime factory gives a Chat Completions transport (the
// catalog's header names included).
TransportSettings compat_settings(std::string provider, std::string base_url, std::string api_key) {
  // Only the family, provider, base URL and key are set here; every other setting comes from the
  // config's defaults and from what transport_settings adds for the named provider.
  ProviderTransportConfig config;
  config.family = TransportFamily::OpenAiCompat;
  config.provider = std::move(provider);
  config.base_url = std::move(base_url);
  config.api_key = std::move(api_key);
  return ProviderRuntime::transport_settings(config);
}

// The model is fixed at "m" and the body replaces the whole request body; headers and affinity key
// stay at their defaults for each test to set.
ProviderRequest request_with(nlohmann::json body) {
  ProviderRequest r;
  r.model = "m";
  r.body = std::move(body);
  return r;
}

TEST(OpenAiTransport, WireFormOfACall) {
  // Every request gets the same answer, whose prompt_tokens of 2 and completion_tokens of 3 come
  // back below as tokens_in and tokens_out.
  TestServer server([](const ReceivedRequest&, Connection& c) {
    c.respond(200, R"({"choices":[],"usage":{"prompt_tokens":2,"completion_tokens":3}})");
  });
  // An empty key sends no credential; slashes after the base URL do not double.
  FamilyTransport transport(openai_compat_family(), compat_settings("local", server.url("/v1//"), ""));
  auto r = run_sync(transport.complete(request_with(parsed(R"({"model":"m","messages":[]})"))));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  // One attempt means a 200 on the first try is returned without any retry.
  EXPECT_EQ(r->attempts, 1u);
  EXPECT_EQ(r->usage.tokens_in, 2u);
  EXPECT_EQ(r->usage.tokens_out, 3u);
  ReceivedRequest seen = server.last();
  // The base path "/v1//" plus "chat/completions" yields "/v1/chat/completions", so trailing
  // slashes on the base are collapsed before the path is joined.
  EXPECT_EQ(seen.target, "/v1/chat/completions");
  EXPECT_FALSE(seen.header("authorization"));
  EXPECT_EQ(seen.header("content-type"), "application/json");
  // The sent body carries the same members as the given one, written with keys in sorted order and
  // no added fields for a plain completion.
  EXPECT_EQ(seen.body, R"({"messages":[],"model":"m"})");
}

TEST(OpenAiTransport, StreamAsksForUsage) {
  // The reply is only the stream terminator, so each stream ends at once; the test looks only at
  // what the server received.
  TestServer server([](const ReceivedRequest&, Connection& c) { c.respond(200, "data: [DONE]\n\n"); });
  FamilyTransport transport(openai_compat_family(), compat_settings("local", server.url("/v1"), "k"));
  // Each case pairs the body given to stream() with the body the server receives. stream is forced
  // to true even when the caller set false, include_usage is merged into an existing
  // stream_options object while keeping its other members, and a non-object stream_options such as
  // 5 is replaced outright.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"messages":[],"stream_options":{"x":1}})",
       R"({"messages":[],"stream":true,"stream_options":{"include_usage":true,"x":1}})"},
      {R"({"stream_options":5,"stream":false})",
       R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({})", R"({"stream":true,"stream_options":{"include_usage":true}})"},
  };
  for (const auto& [body, sent] : cases) {
    auto r = run_sync(transport.stream(request_with(parsed(body))));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(server.last().body, sent) << body;
    // A nonempty key goes out as a Bearer authorization header, unlike the empty key in the
    // completion test.
    EXPECT_EQ(server.last().header("authorization"), "Bearer k");
  }
}

TEST(OpenAiTransport, RoleFailureSendsNothing) {
  TestServer server([](const ReceivedRequest&, Connection& c) { c.respond(200, "{}"); });
  FamilyTransport transport(openai_compat_family(), compat_settings("local", server.url("/v1"), "k"));
  // The third message has role tool but no tool_call_id, so validation fails at index 2.
  auto body = parsed(R"({"messages":[{"role":"user"},{"role":"user"},{"role":"tool"}]})");
  auto r = run_sync(transport.complete(request_with(body)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid request: messages[2] with role=tool requires tool_call_id");
  auto s = run_sync(transport.stream(request_with(body)));
  ASSERT_FALSE(s);
  // Zero requests on the server shows that both the completion and the stream were refused before
  // anything was sent.
  EXPECT_EQ(server.requests(), 0);
}

TEST(OpenAiTransport, SessionHeaderFromTheAffinityKey) {
  // A catalog provider with a session header; others have none.
  FamilyTransport vantorin(openai_compat_family(), compat_settings("vantorin", "http://127.0.0.1:1", "k"));
  FamilyTransport plain(openai_compat_family(), compat_settings("local", "http://127.0.0.1:1", "k"));
  ASSERT_EQ(vantorin.session_header(), "x-vantorin-session-id");
  // Each case pairs an affinity key with the session header value expected; nullopt means the
  // call's own value "from-call" is left in place. A usable key is trimmed and its inner
  // whitespace becomes a hyphen, as "  a\nb \t" giving "a-b" shows. A key that is only whitespace,
  // including a non-ASCII space, counts as absent.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"sess-1", "sess-1"},
      {"  a\nb \t", "a-b"},
      {" \u3000 ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [key, sent] : cases) {
    ProviderRequest r = request_with(nlohmann::json::object());
    r.affinity_key = key;
    // The call sets its own session header. A usable affinity key overrides it only on the
    // provider that has a session header, while the plain provider keeps the call's value in every
    // case.
    r.headers.set("x-vantorin-session-id", "from-call");
    HeaderMap with_session = vantorin.request_headers(r);
    EXPECT_EQ(with_session.get("x-vantorin-session-id"), sent ? *sent : "from-call");
    HeaderMap without = plain.request_headers(r);
    EXPECT_EQ(without.get("x-vantorin-session-id"), "from-call");
  }
}

} // namespace
} // namespace korvel
