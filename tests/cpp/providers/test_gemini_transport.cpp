// The Gemini transport on its own and the Gemini handle end to end: the
// wire form of calls (model in the path, credential, headers), answers and
// streams over real HTTP, and every failure a call can end with.
#include "core/chat/reader.h"
#include "core/json/json_doc.h"
#include "core/json/json_value.h"
#include "providers/family/family_transport.h"
#include "providers/gemini/family.h"
#include "providers/handles/provider_runtime.h"
#include "tests/cpp/support/contract_json.h"
#include "tests/cpp/support/http_test_server.h"
#include "tests/cpp/support/memory_streams.h"
#include "tests/cpp/support/run_sync.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace korvel {
namespace {

using testing::Connection;
using testing::drain;
using testing::ReceivedRequest;
using testing::run_sync;
using testing::TestServer;

using testing::parsed;
using testing::read_request;

// Builds a request with only a model and a body parsed from JSON text; per-call headers stay empty
// until a test sets them.
ProviderRequest request_with(std::string model, std::string_view body) {
  ProviderRequest r;
  r.model = std::move(model);
  r.body = parsed(body);
  return r;
}

// Appends each pair in the order given; the tests pass credential headers in mixed case, such as
// X-Goog-Api-Key, and still expect them kept off the wire.
HeaderMap headers(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  HeaderMap m;
  for (const auto& [n, v] : pairs)
    m.append(n, v);
  return m;
}

// A generateContent answer whose usage the transport turns into counts: promptTokenCount 12 less
// cachedContentTokenCount 2 gives tokens_in 10, candidatesTokenCount 3 gives tokens_out 3, and
// thoughtsTokenCount 4 becomes reasoning counted apart from the output.
const char* kAnswer =
    R"({"responseId":"r1","modelVersion":"gemini-x","candidates":[{"content":{"role":"model",)"
    R"("parts":[{"text":"hello"}]},"finishReason":"STOP"}],)"
    R"("usageMetadata":{"promptTokenCount":12,"cachedContentTokenCount":2,)"
    R"("candidatesTokenCount":3,"thoughtsTokenCount":4}})";

// The server answers an SSE frame to any target naming a stream and the full answer otherwise, so
// complete and stream can share it.
TEST(GeminiTransport, WireFormOfCalls) {
  TestServer server([&](const ReceivedRequest& req, Connection& c) {
    if (req.target.find("stream") != std::string::npos)
      c.respond(200, "data: {}\n\n");
    else
      c.respond(200, kAnswer);
  });
  // The base path ends in two slashes, yet the target checked below is /v1beta/models/..., so
  // trailing slashes on the base do not double up before the model segment.
  FamilyTransport transport(gemini_family(), server.url("/v1beta//"), "gk-1");
  // The base headers include a credential header; the request seen below carries the transport's
  // own key gk-1 instead, so configured headers cannot replace the credential.
  transport.set_headers(headers({{"x-team", "base"}, {"x-over", "base"}, {"X-Goog-Api-Key", "stolen"}}));
  EXPECT_EQ(transport.slug(), "gemini");
  const char* body = R"({"contents":[],"generationConfig":{"temperature":0.5}})";

  ProviderRequest call = request_with("gemini-2.5-flash", body);
  // A call header replaces a base header of the same name, so x-over arrives as "call", but the
  // call's x-goog-api-key and Authorization are dropped: only the transport decides how the
  // credential is sent.
  call.headers = headers({{"x-over", "call"}, {"x-goog-api-key", "call"}, {"authorization", "Bearer call"}});
  auto answer = run_sync(transport.complete(call));
  ASSERT_TRUE(answer) << answer.error().to_string();
  // One attempt: the first try succeeded, so nothing was retried.
  EXPECT_EQ(answer->attempts, 1u);
  // From kAnswer's usageMetadata: 12 prompt tokens less 2 cached give 10 in, 3 out, no cache
  // creation, 2 cache reads, and 4 reasoning tokens not included in the output.
  EXPECT_EQ(answer->usage, (ParsedUsage{10, 3, 0, 2, 4, false, std::nullopt, std::nullopt}));
  EXPECT_EQ(answer->body, parsed(kAnswer));
  ReceivedRequest seen = server.last();
  EXPECT_EQ(seen.method, "POST");
  // The model goes into the path between models/ and the :generateContent verb, while the body
  // stays as the adapter built it.
  EXPECT_EQ(seen.target, "/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(seen.header("x-goog-api-key"), "gk-1");
  EXPECT_FALSE(seen.header("authorization"));
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("x-team"), "base");
  EXPECT_EQ(seen.header("x-over"), "call");
  EXPECT_EQ(seen.body, body) << "the body goes out as the adapter built it";

  // A model that already starts with models/ is not stripped, so the target holds
  // models/models/gemini-pro; streaming switches the verb to streamGenerateContent with alt=sse in
  // the query.
  auto stream = run_sync(transport.stream(request_with("models/gemini-pro", body)));
  ASSERT_TRUE(stream) << stream.error().to_string();
  EXPECT_EQ(server.last().target, "/v1beta/models/models/gemini-pro:streamGenerateContent?alt=sse");
  EXPECT_EQ(server.last().body, body) << "no stream switch in the body";

  // The bearer flag moves the key; an empty key is still sent.
  FamilyTransport bearer(gemini_family(), server.url("/v1beta"), "tok");
  bearer.set_bearer(true);
  ASSERT_TRUE(run_sync(bearer.complete(request_with("m", "{}"))));
  EXPECT_EQ(server.last().header("authorization"), "Bearer tok");
  EXPECT_FALSE(server.last().header("x-goog-api-key"));
  FamilyTransport empty(gemini_family(), server.url("/v1beta"), "");
  ASSERT_TRUE(run_sync(empty.complete(request_with("m", "{}"))));
  EXPECT_EQ(server.last().header("x-goog-api-key"), "");
}

// Each name below would change the URL outside its path segment or is not plain ASCII: nothing at
// all, a query, a fragment, a space, a CR LF pair, or non-ASCII bytes.
TEST(GeminiTransport, ModelsThatCannotBeAPathAreRefused) {
  TestServer server([](const ReceivedRequest&, Connection& c) { c.respond(200, kAnswer); });
  FamilyTransport transport(gemini_family(), server.url("/v1beta"), "gk");
  for (const char* model : {"", "gemini?alt=sse", "a#b", "gemini pro", "gemini\r\nx-evil: 1", "g\xc3\xa9"}) {
    auto r = run_sync(transport.complete(request_with(model, "{}")));
    ASSERT_FALSE(r) << model;
    // Complete gives an invalid request error naming the model as json::debug_quoted renders it,
    // and stream is refused too.
    EXPECT_EQ(r.error().to_string(), "invalid request: Gemini model name " + json::debug_quoted(model) +
                                         " cannot be placed in a URL path");
    EXPECT_FALSE(run_sync(transport.stream(request_with(model, "{}"))));
  }
  // No request reached the server, so every refusal happened before a connection was made.
  EXPECT_EQ(server.received().size(), 0u);
  // A tuned-model path with a slash, hyphens, a dot, a colon, a tilde and an underscore passes the
  // same check.
  EXPECT_TRUE(check_gemini_model("tunedModels/my-model-1.5:x~_"));
}

// ---- Handles ---------------------------------------------------------------------

void answer_by_model(const ReceivedRequest& req, Connection& c) {
  // Picks a reply by what the target holds, and the target holds the model name, so each test
  // chooses its failure by naming a model; a given model fails alike on complete and stream
  // targets.
  auto target_has = [&](std::string_view s) { return req.target.find(s) != std::string::npos; };
  if (target_has("rate-limited")) {
    // A 429 that carries a request id; the message expected for it is only "rate limited (429)",
    // so the id is not shown for this status.
    c.respond(429, "slow down", {{"x-request-id", "r0"}});
  } else if (target_has("forbidden")) {
    c.respond(403, "no");
  } else if (target_has("failing")) {
    // The body has spaces around it and a newline inside; the error expected for it reads "boom
    // again [request-id: r1]", so the body is trimmed, its newline becomes one space and the
    // request id is appended.
    c.respond(500, "  boom\nagain  ", {{"x-request-id", "r1"}});
  } else if (target_has("not-json")) {
    // Status 200 with a body that is not JSON, which must give a transport error whose text does
    // not hold the credential.
    c.respond(200, "<html>oops</html>");
  } else if (target_has("no-candidate")) {
    // A blocked prompt answers 200 with no candidates, which complete turns into a transport
    // error.
    c.respond(200, R"({"promptFeedback":{"blockReason":"SAFETY"}})");
  } else if (target_has("streaming")) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The first frame ends with "da", the start of the next data line, so the decoder has to join
    // "da" and "ta: " across two chunks.
    c.write_chunk("data: {\"responseId\":\"s1\",\"modelVersion\":\"gemini-x\",\"candidates\":[{\"content\":"
                  "{\"parts\":[{\"text\":\"he\"}]}}],\"usageMetadata\":{\"promptTokenCount\":4,"
                  "\"candidatesTokenCount\":1}}\r\n\r\nda");
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a frame of its own
    // The call is this event's second part, so it takes index 1 and the minted id gemini_call_1.
    c.write_chunk("ta: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"llo\"},{\"functionCall\":"
                  "{\"name\":\"f\",\"args\":{\"x\":1}}}]},\"finishReason\":\"STOP\"}],\"usageMetadata\":"
                  "{\"promptTokenCount\":4,\"candidatesTokenCount\":2}}\r\n\r\n");
    c.end_chunks();
  } else if (target_has("in-stream-error")) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    // A text part with finishReason STOP, then an error event in the same chunk; the stream test
    // expects the error and no finish.
    c.write_chunk(
        "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]},\"finishReason\":\"STOP\"}]}"
        "\n\ndata: {\"error\":{\"code\":500,\"message\":\"Internal error\",\"status\":\"INTERNAL\"}}\n\n");
    c.end_chunks();
  } else if (target_has("broken")) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    // One frame with no parts, then the connection closes without the terminating chunk, so the
    // body is cut off mid-transfer.
    c.write_chunk("data: {\"candidates\":[{\"content\":{\"parts\":[]},\"finishReason\":\"STOP\"}]}\n\n");
    c.close_now();
  } else {
    // Any other model gets the full answer with a request id header.
    c.respond(200, kAnswer, {{"x-request-id", "req-9"}});
  }
}

// Builds a chat request with a system and a user message; `more` is pasted inside the object after
// the messages, so it must begin with a comma.
std::string request_for(std::string_view model, std::string_view more = "") {
  return R"({"model":")" + std::string(model) +
         R"(","messages":[{"role":"system","content":"s"},)"
         R"({"role":"user","content":"hi"}])" +
         std::string(more) + "}";
}

TEST(GeminiRuntime, CompleteEndToEnd) {
  TestServer server(answer_by_model);
  // The base headers carry a credential header and an Authorization header; raw() below shows the
  // key held as the credential and x-goog-api-key absent from the headers.
  ProviderHandle handle = ProviderRuntime::gemini(
      server.url("/v1beta/"), "gk-secret", false,
      headers({{"X-Base", "base"}, {"x-goog-api-key", "stolen"}, {"Authorization", "Bearer evil"}}), {});
  EXPECT_EQ(handle.slug(), "gemini");
  EXPECT_EQ(handle.family(), TransportFamily::Gemini);
  ASSERT_TRUE(handle.raw());
  EXPECT_EQ(handle.raw()->family, TransportFamily::Gemini);
  EXPECT_EQ(handle.raw()->credential, "gk-secret");
  EXPECT_FALSE(handle.raw()->headers.contains("x-goog-api-key"));
  EXPECT_FALSE(handle.raw()->request_id_header);

  // The call's x-goog-api-key gives way to the handle's key, while x-step passes through.
  auto r =
      run_sync(handle.complete_with(read_request(request_for("gemini-2.5-flash", R"(,"temperature":0.5)")),
                                    headers({{"x-goog-api-key", "call"}, {"x-step", "s1"}})));
  ASSERT_TRUE(r) << r.error().to_string();
  ReceivedRequest seen = server.last();
  EXPECT_EQ(seen.target, "/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(seen.header("x-goog-api-key"), "gk-secret");
  EXPECT_EQ(seen.header("x-base"), "base");
  EXPECT_EQ(seen.header("x-step"), "s1");
  EXPECT_FALSE(seen.header("authorization"));
  // The adapter moves the system message to systemInstruction and temperature into
  // generationConfig; keys appear in sorted order.
  EXPECT_EQ(seen.body,
            R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}],)"
            R"("generationConfig":{"temperature":0.5},"systemInstruction":{"parts":[{"text":"s"}]}})");
  // The model reported is the answer's modelVersion, not the requested gemini-2.5-flash.
  EXPECT_EQ(r->model, "gemini-x");
  EXPECT_EQ(r->output.content, MessageContent{"hello"});
  EXPECT_EQ(r->finish_reason, FinishReasonV1::stop);
  // 12 prompt tokens less 2 cached give 10.
  EXPECT_EQ(r->usage.tokens_in, 10u);
  EXPECT_EQ(r->usage.cache_read_tokens, 2u);
  EXPECT_EQ(r->usage.reasoning_tokens, 4u);
  EXPECT_EQ(r->usage.reasoning_included, false);
  EXPECT_EQ(r->usage.attempts, 1u);
  EXPECT_EQ(r->usage.outcome, "success");
  // With no duration from the origin, the source is boundary rather than origin.
  EXPECT_EQ(r->usage.duration_source, LatencySource::boundary);
  // The native answer is kept whole under "gemini" unless the request sets include_native_response
  // to false, as the next call does.
  EXPECT_EQ(r->extensions.at("gemini"), parsed(kAnswer));

  auto lean = run_sync(
      handle.complete_with(read_request(request_for("gemini-x", R"(,"include_native_response":false)")), {}));
  ASSERT_TRUE(lean);
  EXPECT_TRUE(lean->extensions.empty());

  // A handle built with the bearer flag sends the key only as a Bearer token.
  ProviderHandle bearer = ProviderRuntime::gemini(server.url("/v1beta"), "tok", true, {}, {});
  ASSERT_TRUE(run_sync(bearer.complete_with(read_request(request_for("gemini-x")), {})));
  EXPECT_EQ(server.last().header("authorization"), "Bearer tok");
  EXPECT_FALSE(server.last().header("x-goog-api-key"));
}

TEST(GeminiRuntime, FailuresAreTypedErrors) {
  TestServer server(answer_by_model);
  // A handle per case: five failures in a row would open one handle's breaker.
  auto fresh = [&] { return ProviderRuntime::gemini(server.url("/v1beta"), "gk-secret", false, {}, {}); };
  // Each status maps to its own error text, 401 and 403 sharing one message; the 500 keeps the
  // trimmed body and the request id.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rate-limited", "rate limited (429)"},
      {"forbidden", "auth failed (401/403)"},
      {"failing", "upstream status 500: boom again [request-id: r1]"},
      {"no-candidate", "transport error: Gemini response has no candidate"},
  };
  for (const auto& [model, message] : cases) {
    auto r = run_sync(fresh().complete_with(read_request(request_for(model)), {}));
    ASSERT_FALSE(r) << model;
    EXPECT_EQ(r.error().to_string(), message);
    // The no-candidate reply is a 200 JSON body, so it is checked only through complete.
    if (model != "no-candidate") {
      auto s = run_sync(fresh().stream_with(read_request(request_for(model)), {}));
      ASSERT_FALSE(s) << model;
      EXPECT_EQ(s.error().to_string(), message);
    }
  }
  // A 200 answer that is not JSON is a transport error, and its text does not hold the key.
  auto not_json = run_sync(fresh().complete_with(read_request(request_for("not-json")), {}));
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().is<ProviderError::Transport>());
  EXPECT_EQ(not_json.error().to_string().find("gk-secret"), std::string::npos);

  // Refused before sending, and before the breaker counts anything:
  // validation, encoding, a model that is no path.
  std::size_t sent = server.received().size();
  ProviderHandle handle = fresh();
  // Three rounds of three requests on complete and stream make 18 refusals on one handle, well
  // past the five failures that would open a breaker; the call after the loop still succeeds, so
  // refusals are not counted.
  for (int round = 0; round < 3; ++round)
    for (const std::string& request :
         {request_for(" "),
          std::string(R"({"model":"m","messages":[{"role":"tool","tool_call_id":"x","content":"r"}]})"),
          request_for("a?b")}) {
      auto c = run_sync(handle.complete_with(read_request(request), {}));
      ASSERT_FALSE(c) << request;
      EXPECT_TRUE(c.error().is<ProviderError::InvalidRequest>()) << c.error().to_string();
      auto s = run_sync(handle.stream_with(read_request(request), {}));
      ASSERT_FALSE(s) << request;
      EXPECT_TRUE(s.error().is<ProviderError::InvalidRequest>());
    }
  // The server's count is unchanged, so none of the 18 refused calls was sent.
  EXPECT_EQ(server.received().size(), sent);
  EXPECT_TRUE(run_sync(handle.complete_with(read_request(request_for("gemini-x")), {})));

  // A connection that cannot be made gives a transport error rather than an HTTP status.
  auto refused = run_sync(ProviderRuntime::gemini("http://127.0.0.1:9", "k", false, {}, {})
                              .complete_with(read_request(request_for("m")), {}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<ProviderError::Transport>());
}

TEST(GeminiRuntime, StreamEndToEnd) {
  TestServer server(answer_by_model);
  ProviderHandle handle = ProviderRuntime::gemini(server.url("/v1beta"), "gk", false, {}, {});
  auto stream = run_sync(handle.stream_with(read_request(request_for("streaming")), {}));
  ASSERT_TRUE(stream) << stream.error().to_string();
  std::vector<std::string> events = drain(std::move(*stream));
  EXPECT_EQ(server.last().target, "/v1beta/models/streaming:streamGenerateContent?alt=sse");
  // Ten events: start, text and partial usage from the first frame; text, the call's three events
  // and partial usage from the second; then the final usage and the finish.
  ASSERT_EQ(events.size(), 10u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], R"({"event":"response_start","id":"s1","model":"gemini-x"})");
  EXPECT_EQ(events[1], R"({"event":"text_delta","delta":"he"})");
  // The first partial usage carries tokens_in 4 and tokens_out 1, with attempts 1.
  EXPECT_EQ(events[2].rfind(R"({"event":"usage","usage":{"tokens_in":4,"tokens_out":1,)", 0), 0u)
      << events[2];
  EXPECT_NE(
      events[2].find(R"("completeness":"partial","basis":"provider_reported","attempts":1,"duration_ms")"),
      std::string::npos)
      << events[2];
  EXPECT_EQ(events[3], R"({"event":"text_delta","delta":"llo"})");
  EXPECT_EQ(events[4], R"({"event":"tool_call_start","index":1,"id":"gemini_call_1","name":"f"})");
  EXPECT_EQ(events[5], R"({"event":"tool_call_arguments_delta","index":1,"delta":"{\"x\":1}"})");
  EXPECT_EQ(events[6], R"({"event":"tool_call_end","index":1})");
  EXPECT_EQ(events[7].rfind(R"({"event":"usage","usage":{"tokens_in":4,"tokens_out":2,)", 0), 0u)
      << events[7];
  EXPECT_NE(events[7].find(R"("completeness":"partial")"), std::string::npos) << events[7];
  // The final usage repeats the last counts, now marked final with outcome success, and the finish
  // comes only after it.
  EXPECT_EQ(events[8].rfind(R"({"event":"usage","usage":{"tokens_in":4,"tokens_out":2,)", 0), 0u)
      << events[8];
  EXPECT_NE(events[8].find(
                R"("completeness":"final","basis":"provider_reported","attempts":1,"outcome":"success")"),
            std::string::npos)
      << events[8];
  EXPECT_EQ(events[9], R"({"event":"finish","reason":"stop"})");
}

TEST(GeminiRuntime, StreamFailures) {
  TestServer server(answer_by_model);
  ProviderHandle handle = ProviderRuntime::gemini(server.url("/v1beta"), "gk", false, {}, {});
  auto in_stream = run_sync(handle.stream_with(read_request(request_for("in-stream-error")), {}));
  // The error follows a STOP finish, yet no finish event appears; the start has a null id and the
  // requested model because the first event names neither.
  ASSERT_TRUE(in_stream);
  EXPECT_EQ(drain(std::move(*in_stream)),
            (std::vector<std::string>{R"({"event":"response_start","id":null,"model":"in-stream-error"})",
                                      R"({"event":"text_delta","delta":"a"})",
                                      "error: transport error: Internal error"}));

  auto broken = run_sync(handle.stream_with(read_request(request_for("broken")), {}));
  ASSERT_TRUE(broken);
  // The frame has no parts, so only the start comes before the error, and only the error's prefix
  // is checked.
  std::vector<std::string> events = drain(std::move(*broken));
  ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], R"({"event":"response_start","id":null,"model":"broken"})");
  EXPECT_EQ(events[1].rfind("error: transport error: ", 0), 0u) << events[1];
}

} // namespace
} // namespace korvel
