// The Ollama transport on its own and the Ollama handle end to end, against
// a local server: the wire form of a call (no credential unless one is set),
// the stream switch, NDJSON streams with their usage, and failures.
#include "core/chat/reader.h"
#include "core/json/json_doc.h"
#include "core/json/json_value.h"
#include "providers/family/family_transport.h"
#include "providers/handles/provider_runtime.h"
#include "providers/ollama/family.h"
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

// Builds a provider request whose body is the given JSON text, parsed. The model is set as its own
// field, apart from the body.
ProviderRequest request_with(std::string_view body) {
  ProviderRequest r;
  r.model = "llama3.2";
  r.body = parsed(body);
  return r;
}

// Non-stream answer with counts 26 and 3. The tests below expect these as tokens in and out, and
// expect its created_at to become the response id.
const char* kAnswer =
    R"({"model":"llama3.2","created_at":"2024-07-01T10:00:00Z","message":{"role":"assistant",)"
    R"("content":"Hello!"},"done":true,"done_reason":"stop","prompt_eval_count":26,"eval_count":3})";

// NDJSON lines as a local server streams them: one chunk each, the last
// without its line feed.
const std::vector<std::string> kLines = {
    R"({"model":"llama3.2","created_at":"t0","message":{"role":"assistant","content":"Hel"},"done":false})"
    "\n",
    R"({"model":"llama3.2","created_at":"t1","message":{"role":"assistant","content":"lo"},"done":false})"
    "\n",
    R"({"model":"llama3.2","created_at":"t2","message":{"role":"assistant","content":""},"done":true,)"
    R"("done_reason":"stop","prompt_eval_count":26,"eval_count":3})"};

// Writes a chunked NDJSON response with one HTTP chunk per element, so the client receives the
// bytes cut at those boundaries. end_chunks closes the body.
void stream_lines(Connection& c, const std::vector<std::string>& lines) {
  c.write("HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (const auto& line : lines)
    c.write_chunk(line);
  c.end_chunks();
}

// Answers by the model the body names.
void answer(const ReceivedRequest& req, Connection& c) {
  // Matches raw substrings of the body, so it relies on the compact serialization, e.g.
  // "stream":true with no space. The error models are checked before the stream switch so that a
  // streamed request for them still gets its failure.
  auto has = [&](std::string_view s) { return req.body.find(s) != std::string::npos; };
  if (has(R"("model":"missing")")) {
    c.respond(404, R"({"error":"model \"missing\" not found, try pulling it first"})");
  } else if (has(R"("model":"not-json")")) {
    c.respond(200, "<html>");
  } else if (has(R"("model":"failing-stream")")) {
    // A normal text line is followed by an error object on its own line, the way a failure arrives
    // mid-stream.
    stream_lines(c, {kLines[0], R"({"error":"model runner has unexpectedly stopped"})"
                                "\n"});
  } else if (has(R"("stream":true)")) {
    stream_lines(c, kLines);
  } else {
    c.respond(200, kAnswer);
  }
}

TEST(OllamaTransport, WireFormOfACall) {
  TestServer server(answer);
  // The base URL ends in "/base//", yet the call is expected at "/base/api/chat", so the extra
  // slashes do not reach the request target.
  FamilyTransport transport(ollama_family(), server.url("/base//"));
  EXPECT_EQ(transport.slug(), "ollama");
  HeaderMap base;
  base.append("x-base", "b");
  base.append("Authorization", "Bearer configured");
  // Both the configured headers and the per-call headers carry an authorization entry, yet none is
  // expected on the wire while no key is set.
  transport.set_headers(base);
  ProviderRequest request = request_with(R"({"model":"llama3.2","messages":[],"stream":true})");
  request.headers.append("x-call", "c");
  request.headers.append("authorization", "Bearer wire");
  auto r = run_sync(transport.complete(request));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((std::pair{r->usage.tokens_in, r->usage.tokens_out}),
            (std::pair<std::uint64_t, std::uint64_t>{26, 3}));
  EXPECT_EQ(r->attempts, 1u);
  ReceivedRequest seen = server.last();
  EXPECT_EQ(seen.target, "/base/api/chat");
  // complete sends "stream":false even though the request asked for true. The keys are expected in
  // sorted order.
  EXPECT_EQ(seen.body, R"({"messages":[],"model":"llama3.2","stream":false})");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("x-base"), "b");
  EXPECT_EQ(seen.header("x-call"), "c");
  EXPECT_FALSE(seen.header("authorization")) << "no credential unless one is set";

  // A key, once set, is sent as a bearer token, even an empty one.
  transport.set_api_key("secret");
  ASSERT_TRUE(run_sync(transport.complete(request)));
  EXPECT_EQ(server.last().header("authorization"), "Bearer secret");
  // An empty key still counts as set: the header must be present, and only its Bearer prefix is
  // checked.
  transport.set_api_key("");
  ASSERT_TRUE(run_sync(transport.complete(request)));
  ASSERT_TRUE(server.last().header("authorization"));
  EXPECT_TRUE(server.last().header("authorization")->starts_with("Bearer"));
}

TEST(OllamaTransport, StreamSwitchAndSniffedUsage) {
  TestServer server(answer);
  FamilyTransport transport(ollama_family(), server.url());
  auto opened =
      run_sync(transport.stream(request_with(R"({"model":"llama3.2","messages":[],"stream":false})")));
  ASSERT_TRUE(opened) << opened.error().to_string();
  // stream forces the flag to true, the reverse of complete.
  EXPECT_EQ(server.last().body, R"({"messages":[],"model":"llama3.2","stream":true})");
  // Collects chunks until next() yields nothing. Items holding an error are skipped, not
  // collected.
  std::vector<StreamChunk> chunks = run_sync([](ProviderStream s) -> Task<std::vector<StreamChunk>> {
    std::vector<StreamChunk> out;
    while (auto item = co_await s->next())
      if (*item) out.push_back(std::move(item->value()));
    co_return out;
  }(std::move(*opened)));
  std::string bytes;
  for (const auto& c : chunks)
    bytes += c.bytes;
  // Raw bytes pass through unchanged: concatenated, they equal the three lines as sent, with the
  // last still lacking its line feed.
  EXPECT_EQ(bytes, kLines[0] + kLines[1] + kLines[2]);
  ASSERT_FALSE(chunks.empty());
  ASSERT_TRUE(chunks.back().done);
  // The done line's counts, though it lacks its line feed.
  ASSERT_TRUE(chunks.back().usage);
  EXPECT_EQ(chunks.back().usage->tokens_in, 26u);
  EXPECT_EQ(chunks.back().usage->tokens_out, 3u);
}

ChatRequestV1 chat(std::string_view model) {
  return parse_chat_request(R"({"model":")" + std::string(model) +
                            R"(","messages":[{"role":"user","content":"hi"}],"temperature":0.1})")
      .value();
}

TEST(OllamaTransport, HandleEndToEnd) {
  TestServer server(answer);
  HeaderMap configured;
  configured.append("X-Team", "t");
  configured.append("Authorization", "Bearer configured");
  // The key and the configured headers go into the handle. The checks below show the key is kept
  // in raw() but not sent by this transport.
  ProviderHandle handle = ProviderRuntime::ollama(server.url(), "secret", configured, {});
  EXPECT_EQ(handle.slug(), "ollama");
  EXPECT_EQ(handle.family(), TransportFamily::Ollama);
  ASSERT_TRUE(handle.raw());
  EXPECT_EQ(handle.raw()->credential, "secret") << "the key stays in the configuration";
  EXPECT_EQ(handle.raw()->family, TransportFamily::Ollama);

  auto response = run_sync(handle.complete_with(chat("llama3.2"), {}));
  ASSERT_TRUE(response) << response.error().to_string();
  ReceivedRequest seen = server.last();
  EXPECT_EQ(seen.target, "/api/chat");
  // temperature is moved into the nested options object instead of staying at the top level.
  EXPECT_EQ(seen.body, R"({"messages":[{"content":"hi","role":"user"}],"model":"llama3.2",)"
                       R"("options":{"temperature":0.1},"stream":false})");
  EXPECT_FALSE(seen.header("authorization")) << "the transport ignores the key";
  EXPECT_EQ(seen.header("x-team"), "t");
  // The id is taken from created_at. eval_count is kept only in the ollama extensions.
  EXPECT_EQ(response->id, "2024-07-01T10:00:00Z");
  EXPECT_EQ(response->output.content, MessageContent{"Hello!"});
  EXPECT_EQ(response->finish_reason, FinishReasonV1::stop);
  EXPECT_EQ(response->usage.tokens_in, 26u);
  EXPECT_EQ(response->usage.attempts, 1u);
  EXPECT_EQ(response->usage.outcome, "success");
  EXPECT_EQ(response->usage.duration_source, LatencySource::boundary);
  EXPECT_EQ(response->extensions.at("ollama").at("eval_count"), 3);

  auto stream = run_sync(handle.stream_with(chat("llama3.2"), {}));
  ASSERT_TRUE(stream) << stream.error().to_string();
  // Expected: response_start using the first line's created_at as id, two text deltas, usage, then
  // finish. The done line's empty content adds no delta.
  std::vector<std::string> events = drain(std::move(*stream));
  ASSERT_EQ(events.size(), 5u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], R"({"event":"response_start","id":"t0","model":"llama3.2"})");
  EXPECT_EQ(events[1], R"({"event":"text_delta","delta":"Hel"})");
  EXPECT_EQ(events[2], R"({"event":"text_delta","delta":"lo"})");
  // The done line lacks its line feed: the transport's usage comes first.
  EXPECT_TRUE(events[3].starts_with(R"({"event":"usage","usage":{"tokens_in":26,"tokens_out":3,)"))
      << events[3];
  EXPECT_NE(events[3].find(R"("attempts":1,"outcome":"success")"), std::string::npos) << events[3];
  EXPECT_NE(events[3].find(R"("time_to_first_token_source":"boundary")"), std::string::npos) << events[3];
  EXPECT_EQ(events[4], R"({"event":"finish","reason":"stop"})");
}

TEST(OllamaTransport, FailuresAreTypedErrors) {
  TestServer server(answer);
  // No key and no headers. Each failure below is checked for its error kind, not just for failing.
  ProviderHandle handle = ProviderRuntime::ollama(server.url(), "", {}, {});
  auto missing = run_sync(handle.complete_with(chat("missing"), {}));
  ASSERT_FALSE(missing);
  // A 404 becomes an error carrying the status and the body text unchanged.
  EXPECT_EQ(missing.error().to_string(),
            R"(upstream status 404: {"error":"model \"missing\" not found, try pulling it first"})");
  auto opened = run_sync(handle.stream_with(chat("missing"), {}));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is<ProviderError::Upstream>());
  auto not_json = run_sync(handle.complete_with(chat("not-json"), {}));
  ASSERT_FALSE(not_json);
  // A 200 whose body is not JSON is a transport error, not an upstream one.
  EXPECT_TRUE(not_json.error().is<ProviderError::Transport>());

  // A failure the server reports inside the stream ends it as one.
  auto failing = run_sync(handle.stream_with(chat("failing-stream"), {}));
  ASSERT_TRUE(failing);
  EXPECT_EQ(drain(std::move(*failing)),
            (std::vector<std::string>{R"({"event":"response_start","id":"t0","model":"llama3.2"})",
                                      R"({"event":"text_delta","delta":"Hel"})",
                                      "error: transport error: model runner has unexpectedly stopped"}));

  // Refused before sending.
  int sent = server.requests();
  ChatRequestV1 function =
      parse_chat_request(R"({"model":"m","messages":[{"role":"function","name":"f","content":"r"}]})")
          .value();
  auto refused = run_sync(handle.complete_with(function, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid request: Ollama does not support legacy function-role messages; use tool");
  EXPECT_FALSE(run_sync(handle.stream_with(function, {})));
  EXPECT_EQ(server.requests(), sent);
}

} // namespace
} // namespace korvel
