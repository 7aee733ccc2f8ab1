// The Cohere transport on its own and the handle the runtime builds for it:
// the wire form of its calls and streams against a local server.
#include "core/chat/reader.h"
#include "core/json/json_doc.h"
#include "core/json/json_value.h"
#include "providers/cohere/family.h"
#include "providers/family/family_transport.h"
#include "providers/handles/provider_runtime.h"
#include "tests/cpp/support/contract_json.h"
#include "tests/cpp/support/http_test_server.h"
#include "tests/cpp/support/memory_streams.h"
#include "tests/cpp/support/run_sync.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using testing::Connection;
using testing::drain;
using testing::ReceivedRequest;
using testing::run_sync;
using testing::TestServer;

using testing::parsed;
using testing::read_request;

// Builds a command-r request in which only the body and headers vary, since those are the parts
// the transport rewrites.
ProviderRequest request_with(nlohmann::json body, HeaderMap headers = {}) {
  ProviderRequest r;
  r.model = "command-r";
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Builds a header map from literal name/value pairs, in the order given.
HeaderMap headers(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  HeaderMap m;
  for (const auto& [n, v] : pairs)
    m.append(n, v);
  return m;
}

// The billed units (4/2) differ from the raw tokens (70/2), so the tests can tell which pair the
// usage reading takes.
const char* kAnswer = R"({"id":"r1","finish_reason":"COMPLETE","message":{"role":"assistant",)"
                      R"("content":[{"type":"text","text":"hello"}]},)"
                      R"("usage":{"billed_units":{"input_tokens":4,"output_tokens":2},)"
                      R"("tokens":{"input_tokens":70,"output_tokens":2}}})";

// Cohere's own stream: typed events, usage in the message-end delta.
const char* kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
// The first chunk ends in the middle of the word "data" ("da" / "ta: "), so event framing has to
// survive a chunk boundary; message-end again reports billed units 3/9 against tokens 69/9.
const std::vector<std::string> kStreamChunks = {
    "event: message-start\ndata: {\"id\":\"m1\",\"type\":\"message-start\",\"delta\":{\"message\":"
    "{\"role\":\"assistant\"}}}\n\nevent: content-delta\nda",
    "ta: "
    "{\"type\":\"content-delta\",\"index\":0,\"delta\":{\"message\":{\"content\":{\"text\":\"he\"}}}}\n\n",
    "event: content-delta\ndata: {\"type\":\"content-delta\",\"index\":0,\"delta\":{\"message\":{\"content\":"
    "{\"text\":\"llo\"}}}}\n\nevent: message-end\ndata: "
    "{\"type\":\"message-end\",\"delta\":{\"finish_reason\":"
    "\"COMPLETE\",\"usage\":{\"billed_units\":{\"input_tokens\":3,\"output_tokens\":9},\"tokens\":"
    "{\"input_tokens\":69,\"output_tokens\":9}}}}\n\n"};

// Picks the reply by a substring match on the request body as serialized: an event stream when it
// asks for streaming, the plain answer otherwise.
void answer(const ReceivedRequest& req, Connection& c) {
  auto has = [&](std::string_view text) { return req.body.find(text) != std::string::npos; };
  if (has("\"stream\":true")) {
    c.write(kStreamHead);
    for (const std::string& chunk : kStreamChunks)
      c.write_chunk(chunk);
    c.end_chunks();
  } else {
    c.respond(200, kAnswer);
  }
}

// Sends one call and one stream through the same transport and checks what reaches the server:
// target, body, and how base, call and credential headers are merged.
TEST(CohereTransport, WireFormOfACallAndAStream) {
  TestServer server(answer);
  FamilyTransport transport(cohere_family(), server.url("/base//"), "co-key");
  // The base Authorization header is dropped (checked on the next lines), so the credential can
  // only come from the key.
  transport.set_headers(headers({{"X-Base", "base"}, {"X-Over", "base"}, {"Authorization", "Bearer evil"}}));
  EXPECT_EQ(transport.slug(), "cohere");
  EXPECT_FALSE(transport.headers().contains("authorization"));

  HeaderMap wire =
      headers({{"x-over", "call"}, {"authorization", "Bearer wire"}, {"content-type", "text/plain"}});
  // The call asks for stream:true and overrides x-over, authorization and content-type. complete
  // still sends stream:false, the key's bearer and application/json, while x-over takes the call's
  // value.
  auto r = run_sync(transport.complete(request_with(parsed(R"({"model":"command-r","stream":true})"), wire)));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->attempts, 1u);
  // Billed units are what usage counts.
  EXPECT_EQ(r->usage.tokens_in, 4u);
  EXPECT_EQ(r->usage.tokens_out, 2u);
  // The response body is the upstream JSON, parsed but otherwise unchanged.
  EXPECT_EQ(r->body, parsed(kAnswer));
  ReceivedRequest seen = server.last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/base/v2/chat");
  EXPECT_EQ(seen.body, R"({"model":"command-r","stream":false})");
  EXPECT_EQ(seen.header("authorization"), "Bearer co-key");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("x-base"), "base");
  EXPECT_EQ(seen.header("x-over"), "call");

  // The reverse case: stream forces stream:true even though the body says false.
  auto s = run_sync(transport.stream(request_with(parsed(R"({"model":"command-r","stream":false})"), wire)));
  ASSERT_TRUE(s) << s.error().to_string();
  seen = server.last();
  EXPECT_EQ(seen.target, "/base/v2/chat");
  EXPECT_EQ(seen.body, R"({"model":"command-r","stream":true})");
  EXPECT_EQ(seen.header("authorization"), "Bearer co-key");
  // The bytes pass through untouched; the final chunk carries the usage of
  // the message-end delta.
  std::string bytes;
  std::optional<ParsedUsage> usage;
  // Drains the stream. An error item fails the test and stops the loop; otherwise the bytes are
  // concatenated and the usage of the chunk marked done is kept.
  run_sync([](ProviderStream chunks, std::string& out, std::optional<ParsedUsage>& last) -> Task<bool> {
    while (auto item = co_await chunks->next()) {
      EXPECT_TRUE(*item);
      if (!*item) co_return false;
      out += (*item)->bytes;
      if ((*item)->done) last = (*item)->usage;
    }
    co_return true;
  }(std::move(*s), bytes, usage));
  std::string expected;
  for (const std::string& chunk : kStreamChunks)
    expected += chunk;
  // The concatenated bytes equal the chunks that were sent, however the events were split across
  // them.
  EXPECT_EQ(bytes, expected);
  ASSERT_TRUE(usage);
  // 3/9 are message-end's billed units, not its 69/9 raw tokens.
  EXPECT_EQ(usage->tokens_in, 3u);
  EXPECT_EQ(usage->tokens_out, 9u);

  // A body that is not an object gets no stream switch.
  ASSERT_TRUE(run_sync(transport.complete(request_with(parsed("[1]")))));
  // A non-object body is sent exactly as given.
  EXPECT_EQ(server.last().body, "[1]");
}

TEST(CohereTransport, EmptyKeyStillSendsTheBearerScheme) {
  TestServer server([](const ReceivedRequest&, Connection& c) { c.respond(200, kAnswer); });
  FamilyTransport transport(cohere_family(), server.url("/"), "");
  ASSERT_TRUE(run_sync(transport.complete(request_with(parsed("{}")))));
  std::optional<std::string> auth = server.last().header("authorization");
  ASSERT_TRUE(auth);
  // Only the "Bearer" prefix is checked; whatever follows it with an empty key is left open.
  EXPECT_EQ(auth->rfind("Bearer", 0), 0u) << *auth;
  // A base URL of "/" gives "/v2/chat", again with no doubled slash.
  EXPECT_EQ(server.last().target, "/v2/chat");
}

// Each case's model name ends up in the request body and selects the server's reply: 401, 429, 500
// with two request-id headers, 404 with one, or a 200 whose body is not JSON.
TEST(CohereTransport, FailuresAreTypedAndCarryTheRequestId) {
  TestServer server([](const ReceivedRequest& req, Connection& c) {
    if (req.body.find("unauthorized") != std::string::npos)
      c.respond(401, "invalid api token");
    else if (req.body.find("limited") != std::string::npos)
      c.respond(429, "{}");
    else if (req.body.find("failing") != std::string::npos)
      c.respond(500, R"({"message":"internal"})", {{"request-id", "r-7"}, {"x-request-id", "x-7"}});
    else if (req.body.find("missing") != std::string::npos)
      c.respond(404, "no such model", {{"request-id", "r-8"}});
    else
      c.respond(200, "<html>");
  });
  FamilyTransport transport(cohere_family(), server.url("/"), "secret-key");
  // In the 500 case both request-id and x-request-id are sent and the error shows x-7, so
  // x-request-id wins; with only request-id (404), that one is used. Only error-message prefixes
  // are compared.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unauthorized", "auth failed (401/403)"},
      {"limited", "rate limited (429)"},
      {"failing", R"(upstream status 500: {"message":"internal"} [request-id: x-7])"},
      {"missing", "upstream status 404: no such model [request-id: r-8]"},
      {"not-json", "transport error: error decoding response body"},
  };
  for (const auto& [model, text] : cases) {
    nlohmann::json body = {{"model", model}};
    // Every case goes through both complete and stream.
    for (bool streaming : {false, true}) {
      std::string error;
      if (streaming) {
        auto r = run_sync(transport.stream(request_with(body)));
        if (r) continue; // a 2xx stream opens whatever its bytes
        error = r.error().to_string();
      } else {
        auto r = run_sync(transport.complete(request_with(body)));
        ASSERT_FALSE(r) << model;
        error = r.error().to_string();
      }
      EXPECT_EQ(error.substr(0, text.size()), text) << model << (streaming ? " stream" : "");
      // No error text may contain the key.
      EXPECT_EQ(error.find("secret-key"), std::string::npos);
    }
  }
}

// ---- The runtime's handle ---------------------------------------------------------

TEST(CohereRuntime, HandleEndToEnd) {
  TestServer server(answer);
  // The handle is configured with an Authorization and an x-api-key header; the trailing {2, 30.0,
  // 5.0} values are not examined by this test.
  ProviderHandle handle = ProviderRuntime::cohere(
      server.url("/"), "co-key",
      headers({{"X-Team", "t"}, {"Authorization", "Bearer stolen"}, {"x-api-key", "k"}}), {2, 30.0, 5.0});
  EXPECT_EQ(handle.slug(), "cohere");
  EXPECT_EQ(handle.family(), TransportFamily::Cohere);
  ASSERT_TRUE(handle.raw());
  EXPECT_EQ(handle.raw()->family, TransportFamily::Cohere);
  EXPECT_EQ(handle.raw()->credential, "co-key");
  // The raw view keeps the family and the key, has no request-id header name, and has the
  // configured Authorization stripped.
  EXPECT_FALSE(handle.raw()->request_id_header);
  EXPECT_FALSE(handle.raw()->headers.contains("authorization"));

  const std::string request =
      R"({"model":"command-r","messages":[{"role":"user","content":"hi"}],"temperature":0.3})";
  auto response = run_sync(handle.complete_with(read_request(request), {}));
  ASSERT_TRUE(response) << response.error().to_string();
  ReceivedRequest seen = server.last();
  EXPECT_EQ(seen.target, "/v2/chat");
  // The encoder turns string content into a list of text parts, adds stream:false and writes keys
  // in sorted order.
  EXPECT_EQ(seen.body, R"({"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
                       R"("model":"command-r","stream":false,"temperature":0.3})");
  EXPECT_EQ(seen.header("authorization"), "Bearer co-key");
  EXPECT_EQ(seen.header("x-team"), "t");
  // An x-api-key configured on the handle is not sent upstream.
  EXPECT_FALSE(seen.header("x-api-key"));
  EXPECT_EQ(response->id, "r1");
  EXPECT_EQ(response->model, "command-r");
  EXPECT_EQ(response->output.content, MessageContent{"hello"});
  // COMPLETE maps to stop, usage takes the billed units 4/2, and the duration source is boundary.
  EXPECT_EQ(response->finish_reason, FinishReasonV1::stop);
  EXPECT_EQ(response->usage.tokens_in, 4u);
  EXPECT_EQ(response->usage.tokens_out, 2u);
  EXPECT_EQ(response->usage.attempts, 1u);
  EXPECT_EQ(response->usage.outcome, "success");
  EXPECT_EQ(response->usage.duration_source, LatencySource::boundary);
  // By default the whole native body is kept under the "cohere" extension;
  // include_native_response:false leaves it out, as the next call shows.
  EXPECT_EQ(response->extensions.at("cohere"), parsed(kAnswer));

  auto lean = run_sync(handle.complete_with(
      read_request(R"({"model":"command-r","messages":[],"include_native_response":false})"), {}));
  ASSERT_TRUE(lean);
  EXPECT_FALSE(lean->extensions.contains("cohere"));

  auto stream = run_sync(handle.stream_with(read_request(request), {}));
  ASSERT_TRUE(stream) << stream.error().to_string();
  std::vector<std::string> events = drain(std::move(*stream));
  EXPECT_EQ(server.last().body, R"({"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
                                R"("model":"command-r","stream":true,"temperature":0.3})");
  // Five events: start, two text deltas, finish, and usage. The usage event is matched only on its
  // prefix (billed units 3/9) and its attempts/outcome, leaving its other fields out of the
  // comparison.
  ASSERT_EQ(events.size(), 5u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], R"({"event":"response_start","id":"m1","model":"command-r"})");
  EXPECT_EQ(events[1], R"({"event":"text_delta","delta":"he"})");
  EXPECT_EQ(events[2], R"({"event":"text_delta","delta":"llo"})");
  EXPECT_EQ(events[3], R"({"event":"finish","reason":"stop"})");
  EXPECT_EQ(events[4].rfind(R"({"event":"usage","usage":{"tokens_in":3,"tokens_out":9,)", 0), 0u)
      << events[4];
  EXPECT_NE(events[4].find(R"("attempts":1,"outcome":"success")"), std::string::npos) << events[4];

  // Refused before sending.
  int sent = server.requests();
  // A function-role message is refused by the encoder; the unchanged request count shows nothing
  // reached the server.
  auto refused = run_sync(handle.stream_with(
      read_request(R"({"model":"m","messages":[{"role":"function","content":"r","name":"f"}]})"), {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid request: Cohere v2 does not support legacy function-role messages; use tool");
  EXPECT_EQ(server.requests(), sent);
}

} // namespace
} // namespace korvel
