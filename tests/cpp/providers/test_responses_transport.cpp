// The Responses transport on its own (the body check, the wire form of its calls,
// the ChatGPT profile's refusal of non-streaming calls), and Responses
// handles end to end against a local server.
#include "core/chat/reader.h"
#include "core/chat/writer.h"
#include "core/json/json_doc.h"
#include "core/json/json_value.h"
#include "providers/family/family_transport.h"
#include "providers/handles/provider_runtime.h"
#include "providers/responses/family.h"
#include "tests/cpp/support/contract_json.h"
#include "tests/cpp/support/http_test_server.h"
#include "tests/cpp/support/memory_streams.h"
#include "tests/cpp/support/run_sync.h"

#include <atomic>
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

// Checks the Responses family transport by itself and the Responses provider handles end to end,
// each against a local TestServer whose handler writes the reply. The handlers look for
// "\"stream\":true" in the raw request body. That lets one server answer plain calls with a JSON
// body and streaming calls with a chunked event stream. Calls are driven to completion with
// run_sync. The assertions then read back what reached the wire through server.last(), or use
// server.requests() to show that nothing was sent. The handle tests share one handler, answer, and
// one chat request, kRequest, across the plain and ChatGPT profiles.
ProviderRequest request_with(nlohmann::json body) {
  ProviderRequest r;
  r.model = "m";
  r.body = std::move(body);
  return r;
}

// Writes only the status line and headers. Because the reply is chunked, callers follow it with
// write_chunk calls and close it with end_chunks, as every streaming handler here does.
void stream_head(Connection& c) {
  c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
}

// Each case pairs a body with the error text expected from validate_responses_body; an empty
// string means the body is accepted. Accepted bodies are objects whose input is a string or an
// array, even an empty one.
TEST(ResponsesTransport, BodyShape) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"input":"hi"})", ""},
      {R"({"input":[]})", ""},
      {R"([1])", "Responses request must be a JSON object"},
      {R"("text")", "Responses request must be a JSON object"},
      {R"({})", "Responses request requires string or array input"},
      {R"({"input":5})", "Responses request requires string or array input"},
      {R"({"input":null})", "Responses request requires string or array input"},
  };
  for (const auto& [body, error] : cases) {
    auto r = validate_responses_body(parsed(body));
    // Both sides are reduced to strings so a success and a failure compare in one expectation. A
    // failure's text carries the "invalid request: " prefix of its kind.
    EXPECT_EQ(r ? "" : r.error().to_string(), error.empty() ? "" : "invalid request: " + error) << body;
  }
}

TEST(ResponsesTransport, WireFormOfACall) {
  TestServer server([&](const ReceivedRequest& req, Connection& c) {
    // A plain substring test on the raw body works because the transport writes compact JSON
    // without spaces, as the exact body expected further down shows.
    if (req.body.find("\"stream\":true") != std::string::npos) {
      stream_head(c);
      c.write_chunk(
          "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":3}}}\n\n");
      c.end_chunks();
    } else {
      // With 7 input tokens of which 2 are cached, the transport reports tokens_in 7 - 2 = 5 and
      // cache_read_tokens 2, as checked after the call.
      c.respond(200, R"({"output":[],"usage":{"input_tokens":7,"input_tokens_details":{"cached_tokens":2},)"
                     R"("output_tokens":3}})");
    }
  });
  // The base URL ends in "/v1//", yet the expected request target is "/v1/responses", so the
  // trailing slashes are folded before "responses" is appended.
  FamilyTransport transport(responses_family(), "acme", server.url("/v1//"), "tok");
  HeaderMap base;
  base.append("x-team", "base");
  base.append("x-over", "base");
  // A base authorization header does not survive: the wire carries "Bearer tok", built from the
  // transport's own token.
  base.append("authorization", "Bearer stolen");
  transport.set_headers(base);
  // The body's "stream":"yes" is not kept. A plain call rewrites it to false and a stream call to
  // true, while the other keys pass as they are.
  ProviderRequest request = request_with(parsed(R"({"input":"hi","model":"m","stream":"yes"})"));
  // Per-call headers win over base ones with the same name, so x-over arrives as "call".
  // Content-type is forced to application/json whatever the call asks.
  request.headers.append("x-over", "call");
  request.headers.append("content-type", "text/plain");
  auto r = run_sync(transport.complete(request));
  ASSERT_TRUE(r) << r.error().to_string();
  // One attempt, since the first answer was a 200.
  EXPECT_EQ(r->attempts, 1u);
  EXPECT_EQ(r->usage.tokens_in, 5u);
  EXPECT_EQ(r->usage.cache_read_tokens, 2u);
  EXPECT_EQ(r->usage.tokens_out, 3u);
  ReceivedRequest seen = server.last();
  EXPECT_EQ(seen.target, "/v1/responses");
  EXPECT_EQ(seen.body, R"({"input":"hi","model":"m","stream":false})");
  EXPECT_EQ(seen.header("authorization"), "Bearer tok");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("x-team"), "base");
  EXPECT_EQ(seen.header("x-over"), "call");

  // Streams ask for a stream whatever the profile, and sniff the usage.
  for (bool chatgpt : {false, true}) {
    // Complete is refused in the ChatGPT profile (see RefusalsSendNothing), but stream works in
    // both profiles. Each pass therefore reaches the server and has stream rewritten to true.
    transport.set_chatgpt_profile(chatgpt);
    auto s = run_sync(transport.stream(request));
    ASSERT_TRUE(s) << s.error().to_string();
    // The coroutine pulls items until next() yields no value and keeps the usage of the item
    // marked done. A failed item is skipped rather than ending the loop.
    auto chunks = run_sync([](ProviderStream stream) -> Task<std::optional<ParsedUsage>> {
      std::optional<ParsedUsage> usage;
      while (auto item = co_await stream->next())
        if (*item && (*item)->done) usage = (*item)->usage;
      co_return usage;
    }(std::move(*s)));
    ASSERT_TRUE(chunks);
    // The 3 comes from the input_tokens of the response.completed event the handler streams, so
    // this usage is read out of the stream itself.
    EXPECT_EQ(chunks->tokens_in, 3u);
    EXPECT_EQ(server.last().body, R"({"input":"hi","model":"m","stream":true})");
  }

  // An empty token sends no credential.
  FamilyTransport anonymous(responses_family(), "acme", server.url("/v1"), "");
  ASSERT_TRUE(run_sync(anonymous.complete(request_with(parsed(R"({"input":[]})")))));
  EXPECT_FALSE(server.last().header("authorization"));
}

// Bad bodies and the ChatGPT profile's plain calls fail before any connection is made; the final
// check that the server counted zero requests covers all three calls.
TEST(ResponsesTransport, RefusalsSendNothing) {
  TestServer server([](const ReceivedRequest&, Connection& c) { c.respond(200, R"({"output":[]})"); });
  FamilyTransport transport(responses_family(), "acme", server.url("/v1"), "tok");
  auto bad = run_sync(transport.complete(request_with(parsed(R"({"input":5})"))));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid request: Responses request requires string or array input");
  // The stream path validates the body too. An array fails the object test before the input test
  // is reached.
  auto bad_stream = run_sync(transport.stream(request_with(parsed(R"([])"))));
  ASSERT_FALSE(bad_stream);
  EXPECT_EQ(bad_stream.error().to_string(), "invalid request: Responses request must be a JSON object");

  // With the profile set, even a valid body is refused by complete; the typed runtime aggregates a
  // stream instead (see ChatGptCompleteAggregatesAStream).
  transport.set_chatgpt_profile(true);
  auto refused = run_sync(transport.complete(request_with(parsed(R"({"input":"hi"})"))));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<ProviderError::InvalidRequest>());
  EXPECT_EQ(refused.error().to_string(),
            "invalid request: ChatGPT Codex Responses is streaming-only; use the typed "
            "runtime which aggregates its stream");
  EXPECT_EQ(server.requests(), 0);
}

TEST(ResponsesTransport, FailedAnswersAreTyped) {
  // The handler picks the failure from a word in the input. It answers 429, 401, a 200 whose body
  // is not JSON, or otherwise a 503 with a two-line body and a request id header.
  TestServer server([](const ReceivedRequest& req, Connection& c) {
    if (req.body.find("limited") != std::string::npos)
      c.respond(429, "slow down");
    else if (req.body.find("secret") != std::string::npos)
      c.respond(401, "bad token");
    else if (req.body.find("html") != std::string::npos)
      c.respond(200, "<html>");
    else
      c.respond(503, "busy\nnow", {{"x-request-id", "r1"}});
  });
  // The token is a distinctive string so the loop at the end can check that no error text repeats
  // it.
  FamilyTransport transport(responses_family(), "acme", server.url("/v1"), "sk-secret-token");
  auto call = [&](std::string_view input) {
    return run_sync(transport.complete(request_with({{"input", std::string(input)}})));
  };
  // Statuses map to typed errors: 429 to RateLimited and 401 to Auth. A 200 whose body is not JSON
  // maps to Transport, not to success.
  EXPECT_TRUE(call("limited").error().is<ProviderError::RateLimited>());
  EXPECT_TRUE(call("secret").error().is<ProviderError::Auth>());
  EXPECT_TRUE(call("html").error().is<ProviderError::Transport>());
  auto busy = call("busy");
  // The line feed in "busy\nnow" becomes a space, and the x-request-id header is appended as
  // "[request-id: r1]".
  EXPECT_EQ(busy.error().to_string(), "upstream status 503: busy now [request-id: r1]");
  // A stream call that gets a 503 fails at the call itself, with the same text as a plain call,
  // instead of yielding a stream.
  auto stream = run_sync(transport.stream(request_with({{"input", "busy"}})));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().to_string(), "upstream status 503: busy now [request-id: r1]");
  // The error texts of these failed calls must not contain the bearer token that was sent with
  // them.
  for (const auto& r : {call("limited"), call("secret"), busy})
    EXPECT_EQ(r.error().to_string().find("sk-secret-token"), std::string::npos);
}

// ---- Handles ------------------------------------------------------------------

const char* kStream =
    "event: response.created\n"
    "data: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_9\",\"model\":\"gpt-5-codex\"}}\n\n"
    "event: response.output_text.delta\n"
    "data: {\"type\":\"response.output_text.delta\",\"output_index\":0,\"delta\":\"Hel\"}\n\nda";
// kStream ends in "da" and kStreamRest starts with "ta:", so a "data:" prefix is split across the
// two chunks the handler writes. Together they stream the texts "Hel" and "lo", a function call f
// with arguments "{}", and a completed response with 9 input and 4 output tokens.
const char* kStreamRest =
    "ta: {\"type\":\"response.output_text.delta\",\"output_index\":0,\"delta\":\"lo\"}\n\n"
    "data: {\"type\":\"response.output_item.added\",\"output_index\":1,\"item\":{\"type\":\"function_call\","
    "\"call_id\":\"call_1\",\"name\":\"f\"}}\n\n"
    "data: {\"type\":\"response.function_call_arguments.delta\",\"output_index\":1,\"delta\":\"{}\"}\n\n"
    "data: "
    "{\"type\":\"response.completed\",\"response\":{\"status\":\"completed\",\"usage\":{\"input_tokens\":"
    "9,\"output_tokens\":4}}}\n\n";

// Streaming calls get kStream and kStreamRest as two chunks. Plain calls get an incomplete answer
// cut at max_output_tokens, with the text "Hi", 4 input and 2 output tokens, and an x-request-id
// header.
void answer(const ReceivedRequest& req, Connection& c) {
  if (req.body.find("\"stream\":true") != std::string::npos) {
    stream_head(c);
    c.write_chunk(kStream);
    c.write_chunk(kStreamRest);
    c.end_chunks();
  } else {
    c.respond(
        200,
        R"({"id":"resp_1","model":"gpt-5","status":"incomplete","incomplete_details":)"
        R"({"reason":"max_output_tokens"},"output":[{"type":"message","content":[{"type":"output_text",)"
        R"("text":"Hi"}]}],"usage":{"input_tokens":4,"output_tokens":2}})",
        {{"x-request-id", "req-1"}});
  }
}

// A system message and a user message with a temperature, and include_native_response false. The
// plain profile sends the system text as an input message, the ChatGPT profile as instructions.
const std::string kRequest =
    R"({"model":"gpt-5","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}],)"
    R"("temperature":0.3,"include_native_response":false})";

TEST(ResponsesRuntime, PlainHandle) {
  TestServer server(answer);
  ProviderHandle handle = ProviderRuntime::openai_responses("acme", server.url("/v1"), "tok", {}, {});
  EXPECT_EQ(handle.slug(), "acme");
  EXPECT_EQ(handle.family(), TransportFamily::OpenAiResponses);
  // raw() exposes the handle's underlying transport, which reports the same family as the handle.
  ASSERT_TRUE(handle.raw());
  EXPECT_EQ(handle.raw()->family, TransportFamily::OpenAiResponses);
  auto r = run_sync(handle.complete_with(read_request(kRequest), {}));
  ASSERT_TRUE(r) << r.error().to_string();
  // include_native_response is not forwarded, each message becomes a "message" item with one
  // input_text part, and stream is set to false for a plain call.
  EXPECT_EQ(
      server.last().body,
      R"({"input":[{"content":[{"text":"Be brief.","type":"input_text"}],"role":"system","type":"message"},)"
      R"({"content":[{"text":"hi","type":"input_text"}],"role":"user","type":"message"}],"model":"gpt-5",)"
      R"("stream":false,"temperature":0.3})");
  // The incomplete status with reason max_output_tokens gives the length finish reason.
  EXPECT_EQ(r->finish_reason, FinishReasonV1::length);
  // With include_native_response false in kRequest, no native answer is attached as an extension.
  EXPECT_TRUE(r->extensions.empty());
  // The outcome is the answer's status, not "success"; the attempts are the transport's.
  EXPECT_EQ(r->usage.outcome, "incomplete");
  EXPECT_EQ(r->usage.attempts, 1u);
  EXPECT_EQ(r->usage.duration_source, LatencySource::boundary);

  auto stream = run_sync(handle.stream_with(read_request(kRequest), {}));
  ASSERT_TRUE(stream) << stream.error().to_string();
  std::vector<std::string> events = drain(std::move(*stream));
  // Eight contract events come out of the two chunks. The first carries the created event's id and
  // model, which differ from the request's, and the last is tool_calls since a function call was
  // streamed.
  ASSERT_EQ(events.size(), 8u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], R"({"event":"response_start","id":"resp_9","model":"gpt-5-codex"})");
  EXPECT_EQ(events[7], R"({"event":"finish","reason":"tool_calls"})");
  // The stream call sends the same body, but with stream set to true.
  EXPECT_NE(server.last().body.find(R"("stream":true,"temperature":0.3})"), std::string::npos)
      << server.last().body;
}

// For the ChatGPT profile, complete_with is carried out as a streaming call whose events are
// folded into one response.
TEST(ResponsesRuntime, ChatGptCompleteAggregatesAStream) {
  TestServer server(answer);
  ProviderHandle handle =
      ProviderRuntime::chatgpt_responses("chatgpt", server.url("/backend-api/codex"), "tok", {}, {});
  EXPECT_EQ(handle.slug(), "chatgpt");
  EXPECT_EQ(handle.family(), TransportFamily::OpenAiResponses);
  auto r = run_sync(handle.complete_with(read_request(kRequest), {}));
  ASSERT_TRUE(r) << r.error().to_string();
  ReceivedRequest seen = server.last();
  EXPECT_EQ(seen.target, "/backend-api/codex/responses");
  // The system text moves into instructions and the temperature is dropped. The body gains store
  // false, stream true and the include list asking for encrypted reasoning content.
  EXPECT_EQ(seen.body, R"({"include":["reasoning.encrypted_content"],"input":[{"content":[{"text":"hi",)"
                       R"("type":"input_text"}],"role":"user","type":"message"}],"instructions":"Be brief.",)"
                       R"("model":"gpt-5","store":false,"stream":true})");
  // The duration is the one measured around the call.
  ASSERT_TRUE(r->usage.duration_ms);
  // The measured duration differs from run to run, so it is cleared before the whole response text
  // is compared.
  r->usage.duration_ms.reset();
  // The id, model, text and call come from the streamed events, not from the request, and the
  // usage 9/4 from the completed event. The outcome is success here, where the plain handle
  // reported incomplete, since the streamed response completed.
  EXPECT_EQ(to_json_text(*r),
            R"({"schema_version":"1","id":"resp_9","model":"gpt-5-codex","output":{"content":"Hello",)"
            R"("tool_calls":[{"id":"call_1","name":"f","arguments":"{}"}]},"finish_reason":"tool_calls",)"
            R"("usage":{"tokens_in":9,"tokens_out":4,"cache_creation_tokens":0,"cache_read_tokens":0,)"
            R"("reasoning_included":true,"completeness":"final","basis":"provider_reported","attempts":1,)"
            R"("outcome":"success","duration_source":"boundary"},)"
            R"("extensions":{"openai_responses":{"transport":"chatgpt_codex_stream_aggregate"}}})");

  // Calls from several threads at once share the handle.
  std::atomic<int> ok{0};
  // Four threads each make three calls on the same handle. The count at the end requires all 4 × 3
  // = 12 calls to succeed with content.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto one = run_sync(handle.complete_with(read_request(kRequest), {}));
        if (one && one->output.content) ++ok;
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(ok.load(), 12);
}

} // namespace
} // namespace korvel
