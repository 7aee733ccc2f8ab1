// Provider handles end to end: ProviderRuntime's constructors, the typed
// Chat Completions call and stream through the resilience decorator and the
// transport, against a local server.
#include "core/chat/reader.h"
#include "core/chat/writer.h"
#include "providers/handles/provider_runtime.h"
#include "providers/openai_compat/family.h"
#include "tests/cpp/support/contract_json.h"
#include "tests/cpp/support/http_test_server.h"
#include "tests/cpp/support/memory_streams.h"
#include "tests/cpp/support/run_sync.h"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::drain;
using testing::ReceivedRequest;
using testing::run_sync;
using testing::TestServer;

using testing::read_request;

// Uses append, not set, so repeated names stay as separate entries.
HeaderMap headers(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  HeaderMap m;
  for (const auto& [n, v] : pairs)
    m.append(n, v);
  return m;
}

// A canned success answer whose usage (11 in, 7 out) and id are checked by later tests.
const char* kCompletion =
    R"({"id":"chatcmpl-1","model":"gpt-x","choices":[{"message":{"role":"assistant","content":"hello"},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18}})";

// Picks a canned reply by searching the raw request body for a quoted model name. The quotes keep
// the default model gpt-x from matching any other branch.
void answer_by_model(const ReceivedRequest& req, Connection& c) {
  auto has = [&](std::string_view model) { return req.body.find(model) != std::string::npos; };
  if (has("\"rate-limited\"")) {
    c.respond(429, "slow down", {{"x-request-id", "r0"}});
  } else if (has("\"failing\"")) {
    // The padding and inner newline let tests check trimming in the stored body and newline
    // flattening in the text.
    c.respond(500, "  boom\nagain  ", {{"x-request-id", "r1"}});
  } else if (has("\"not-json\"")) {
    // Status 200 with a non-JSON body, so the failure comes from decoding rather than from the
    // status.
    c.respond(200, "<html>oops</html>");
  } else if (has("\"streaming\"")) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The second event's "data" prefix is split across chunks ("da" / "ta"), so the reader must
    // buffer partial lines.
    c.write_chunk(
        "data: {\"id\":\"s1\",\"model\":\"gpt-x\",\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\nda");
    c.write_chunk("ta: {\"choices\":[{\"delta\":{\"content\":\"he\"}}]}\n\n");
    c.write_chunk(
        "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"},\"finish_reason\":\"stop\"}]}\n\n"
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":2}}\n\ndata: [DONE]\n\n");
    c.end_chunks();
  } else if (has("\"broken\"")) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.write_chunk("data: {\"id\":\"s3\",\"model\":\"gpt-x\",\"choices\":[]}\n\n");
    // Closes without the terminating chunk, so the body breaks off after one event.
    c.close_now();
  } else {
    c.respond(200, kCompletion, {{"x-request-id", "req-9"}});
  }
}

// The extra text is spliced inside the JSON object, so it must start with a comma.
std::string request_for(std::string_view model, std::string_view more = "") {
  return R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":"hi"}])" +
         std::string(more) + "}";
}

// The base URL ends in a slash, yet the target must contain no double slash. Base headers include
// Authorization and x-api-key, which must not be sent because the credential supplies auth.
TEST(ProviderRuntime, CompleteEndToEnd) {
  TestServer server(answer_by_model);
  ProviderHandle handle = ProviderRuntime::openai_compat(
      "vantorin", server.url("/v1/"), "sk-test",
      headers({{"X-Base", "base"}, {"X-Over", "base"}, {"Authorization", "Bearer evil"}, {"x-api-key", "k"}}),
      {});
  EXPECT_EQ(handle.slug(), "vantorin");
  EXPECT_EQ(handle.family(), TransportFamily::OpenAiCompat);

  // Per-call headers override base ones (x-over), and the last duplicate wins and is sent once
  // (x-multi = 2). Authorization, content-type and the other family's version header are not
  // forwarded from here. The session header given on the wire is replaced by the one derived from
  // metadata.
  HeaderMap wire = headers({{"x-over", "call"},
                            {"x-multi", "1"},
                            {"x-multi", "2"},
                            {"authorization", "Bearer wire"},
                            {"anthropic-version", "2000"},
                            {"content-type", "text/plain"},
                            {"x-vantorin-session-id", "from-wire"}});
  // The session id " sess\nion " must arrive as "sess-ion": trimmed, with the newline replaced.
  // extensions.openai.user is merged into the top level of the body.
  ChatRequestV1 request = read_request(request_for(
      "gpt-x",
      R"(,"temperature":0.5,"metadata":{"session_id":" sess\nion "},"extensions":{"openai":{"user":"u"}})"));
  auto response = run_sync(handle.complete_with(request, wire));
  ASSERT_TRUE(response) << response.error().to_string();

  ReceivedRequest seen = server.last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/chat/completions");
  // Keys come out in sorted order. Metadata and extensions are not sent as they are, and the
  // openai extension's fields appear at the top level.
  EXPECT_EQ(seen.body,
            R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-x","temperature":0.5,"user":"u"})");
  EXPECT_EQ(seen.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("x-base"), "base");
  EXPECT_EQ(seen.header("x-over"), "call");
  EXPECT_EQ(seen.header("x-multi"), "2");
  EXPECT_FALSE(seen.header("anthropic-version"));
  EXPECT_FALSE(seen.header("x-api-key"));
  EXPECT_EQ(seen.header("x-vantorin-session-id"), "sess-ion");
  int multi = 0;
  for (const auto& [n, v] : seen.headers)
    multi += n == "x-multi";
  EXPECT_EQ(multi, 1);

  EXPECT_EQ(response->id, "chatcmpl-1");
  EXPECT_EQ(response->model, "gpt-x");
  EXPECT_EQ(response->output.content, MessageContent{"hello"});
  EXPECT_EQ(response->finish_reason, FinishReasonV1::stop);
  EXPECT_EQ(response->usage.tokens_in, 11u);
  EXPECT_EQ(response->usage.tokens_out, 7u);
  // One attempt, because no retries are configured, and the duration is measured around the call.
  EXPECT_EQ(response->usage.attempts, 1u);
  EXPECT_EQ(response->usage.outcome, "success");
  EXPECT_TRUE(response->usage.duration_ms);
  EXPECT_EQ(response->usage.duration_source, LatencySource::boundary);
  // By default the provider's native response is kept under the family's extension key.
  ASSERT_TRUE(response->extensions.contains("openai"));
  EXPECT_EQ(response->extensions.at("openai").at("id"), "chatcmpl-1");

  // Without the native body, and without a session id: no session header.
  auto lean = run_sync(
      handle.complete_with(read_request(request_for("gpt-x", R"(,"include_native_response":false)")), {}));
  ASSERT_TRUE(lean);
  EXPECT_FALSE(lean->extensions.contains("openai"));
  EXPECT_FALSE(server.last().header("x-vantorin-session-id"));
}

// The server maps each model to a canned failure. Each failure must come back as a typed error,
// not as a response.
TEST(ProviderRuntime, FailuresAreTypedErrors) {
  TestServer server(answer_by_model);
  ProviderHandle handle = ProviderRuntime::openai_compat("local", server.url("/v1"), "k", {}, {});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rate-limited", "rate limited (429)"},
      {"failing", "upstream status 500: boom again [request-id: r1]"},
      {"not-json", "transport error: error decoding response body: "},
  };
  for (const auto& [model, text] : cases) {
    auto r = run_sync(handle.complete_with(read_request(request_for(model)), {}));
    ASSERT_FALSE(r) << model;
    // Only the prefix is compared, because the decoder's own message follows the fixed text.
    EXPECT_EQ(r.error().to_string().substr(0, text.size()), text) << r.error().to_string();
  }
  auto failing = run_sync(handle.complete_with(read_request(request_for("failing")), {}));
  ASSERT_TRUE(failing.error().is<ProviderError::Upstream>());
  // The stored body is trimmed but keeps its inner newline. Only the text flattens it.
  EXPECT_EQ(std::get<ProviderError::Upstream>(failing.error().value).body, "boom\nagain");
  EXPECT_TRUE(run_sync(handle.complete_with(read_request(request_for("not-json")), {}))
                  .error()
                  .is<ProviderError::Transport>());

  // Refused before sending: validation and the role check.
  int sent = server.requests();
  // A blank model fails validation, and the unchanged request count proves nothing was sent.
  auto invalid = run_sync(handle.complete_with(read_request(R"({"model":" ","messages":[]})"), {}));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(), "invalid request: model must not be empty");
  EXPECT_EQ(server.requests(), sent);
}

TEST(ProviderRuntime, StreamEndToEnd) {
  TestServer server(answer_by_model);
  ProviderHandle handle = ProviderRuntime::openai_compat("local", server.url("/v1"), "k", {}, {});
  auto stream = run_sync(handle.stream_with(
      read_request(request_for("streaming", R"(,"extensions":{"openai":{"stream_options":{"x":1}}})")), {}));
  ASSERT_TRUE(stream) << stream.error().to_string();
  std::vector<std::string> events = drain(std::move(*stream));
  EXPECT_EQ(server.last().body,
            R"({"messages":[{"content":"hi","role":"user"}],"model":"streaming","stream":true,)"
            R"("stream_options":{"include_usage":true,"x":1}})");
  // Expects five events: start, two text deltas, finish and usage. [DONE] adds nothing.
  ASSERT_EQ(events.size(), 5u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], R"({"event":"response_start","id":"s1","model":"gpt-x"})");
  EXPECT_EQ(events[1], R"({"event":"text_delta","delta":"he"})");
  EXPECT_EQ(events[2], R"({"event":"text_delta","delta":"llo"})");
  EXPECT_EQ(events[3], R"({"event":"finish","reason":"stop"})");
  // The usage event is stamped with the latencies measured around the call.
  EXPECT_EQ(events[4].rfind(R"({"event":"usage","usage":{"tokens_in":4,"tokens_out":2,)", 0), 0u)
      << events[4];
  EXPECT_NE(events[4].find(R"("attempts":1,"outcome":"success","duration_ms":)"), std::string::npos)
      << events[4];
  EXPECT_NE(events[4].find(R"("duration_source":"boundary","time_to_first_token_ms":)"), std::string::npos);
  EXPECT_NE(events[4].find(R"("time_to_first_token_source":"boundary"}})"), std::string::npos);
}

TEST(ProviderRuntime, StreamFailures) {
  TestServer server(answer_by_model);
  ProviderHandle handle = ProviderRuntime::openai_compat("local", server.url("/v1"), "k", {}, {});
  // Failures known from the status come back as errors of stream_with itself, not as events.
  auto limited = run_sync(handle.stream_with(read_request(request_for("rate-limited")), {}));
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().is<ProviderError::RateLimited>());
  auto failing = run_sync(handle.stream_with(read_request(request_for("failing")), {}));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().to_string(), "upstream status 500: boom again [request-id: r1]");

  // A body that breaks off mid-stream ends the events with a transport error.
  auto broken = run_sync(handle.stream_with(read_request(request_for("broken")), {}));
  // Status 200 means the stream opens. The break then shows up as a final error item after
  // response_start.
  ASSERT_TRUE(broken);
  std::vector<std::string> events = drain(std::move(*broken));
  ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], R"({"event":"response_start","id":"s3","model":"gpt-x"})");
  EXPECT_EQ(events[1].rfind("error: transport error: ", 0), 0u) << events[1];
}

TEST(ProviderRuntime, DroppingAStreamClosesItsConnection) {
  std::atomic<bool> closed{false};
  TestServer server([&](const ReceivedRequest&, Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.write_chunk("data: {\"id\":\"s2\",\"model\":\"gpt-x\",\"choices\":[]}\n\n");
    // Keeps the connection open for up to 10 s, recording whether the client closed it.
    closed = c.wait_peer_closed(10s); // the stream stays open until the client goes away
  });
  ProviderHandle handle = ProviderRuntime::openai_compat("local", server.url("/v1"), "k", {}, {});
  auto stream = run_sync(handle.stream_with(read_request(request_for("gpt-x")), {}));
  ASSERT_TRUE(stream);
  {
    // Destroying the only handle must not end a stream already opened from it.
    ProviderHandle gone = std::move(handle);
  } // the stream keeps what it needs
  auto first = run_sync((*stream)->next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(testing::item_text(**first), R"({"event":"response_start","id":"s2","model":"gpt-x"})");
  EXPECT_FALSE(closed);
  // Dropping the stream must close its connection. The server thread sees this asynchronously, so
  // the check polls.
  stream->reset();
  EXPECT_TRUE(testing::eventually([&] { return closed.load(); }));
}

TEST(ProviderRuntime, KnownProviders) {
  // The name is trimmed and matched case-insensitively. An alias resolves to the catalog slug,
  // whose raw forwarder uses the provider's own request id header and no session affinity header.
  auto moonshot = ProviderRuntime::known_openai_compat(" Kimi ", "kimi-k3-preview", "k", {}, {});
  ASSERT_TRUE(moonshot) << moonshot.error().to_string();
  EXPECT_EQ(moonshot->slug(), "moonshot");
  ASSERT_TRUE(moonshot->raw());
  EXPECT_EQ(moonshot->raw()->request_id_header, "msh-request-id");
  EXPECT_FALSE(moonshot->raw()->session_affinity_header);

  auto unknown = ProviderRuntime::known_openai_compat("Nope", "m", "k", {}, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "invalid request: unknown catalog provider: Nope");
}

TEST(ProviderRuntime, KimiRuleAppliesBeforeSending) {
  TestServer server(answer_by_model);
  // For this slug and model the family forces temperature to 1.0 before sending. It refuses a
  // reasoning_effort outside its allowed set without sending, which the final request count of 1
  // confirms.
  ProviderHandle handle = ProviderRuntime::openai_compat("moonshot", server.url("/v1"), "k", {}, {});
  auto sent = run_sync(
      handle.complete_with(read_request(request_for("kimi-k3-preview", R"(,"temperature":0.2)")), {}));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_NE(server.last().body.find(R"("temperature":1.0)"), std::string::npos) << server.last().body;
  auto refused = run_sync(handle.complete_with(
      read_request(
          request_for("kimi-k3-preview", R"(,"extensions":{"openai":{"reasoning_effort":"medium"}})")),
      {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid request: Kimi K3 reasoning_effort must be low, high, or max; got medium");
  EXPECT_EQ(server.requests(), 1);
}

TEST(ProviderRuntime, ConfigurationOfTheDecoratorAndTheRawForwarder) {
  struct Case {
    ResilienceOptions options;
    std::uint32_t retries;
    std::chrono::nanoseconds timeout, idle;
  };
  // Defaults are 0 retries, a 120 s request timeout and a 90 s idle timeout. Zero, negative and
  // NaN timeouts clamp to 1 ms, while an unset idle timeout keeps 90 s. For example, 2.5 and 0.25
  // seconds give 2500 ms and 250 ms.
  const std::vector<Case> cases = {
      {{}, 0, 120s, 90s},
      {{3, 2.5, 0.25}, 3, 2500ms, 250ms},
      {{std::nullopt, 0.0, -4.0}, 0, 1ms, 1ms},
      {{std::nullopt, std::nan(""), std::nullopt}, 0, 1ms, 90s},
  };
  for (const auto& c : cases) {
    ProviderTransportConfig config;
    config.max_retries = c.options.max_retries;
    config.timeout_secs = c.options.timeout_secs;
    config.stream_idle_timeout_secs = c.options.stream_idle_timeout_secs;
    // The inner transport is null here, since only the decorator's configuration is read.
    auto decorated = ProviderRuntime::decorate_transport(nullptr, config);
    EXPECT_EQ(decorated->max_retries(), c.retries);
    EXPECT_EQ(decorated->request_timeout(), c.timeout);
    EXPECT_EQ(decorated->idle_timeout(), c.idle);
    RawForwarder raw = ProviderRuntime::build_raw_forwarder(config);
    EXPECT_EQ(raw.request_timeout, c.timeout);
    EXPECT_EQ(raw.stream_idle_timeout, c.idle);
    // The open timeout stays 30 s whatever the options are.
    EXPECT_EQ(raw.open_timeout, 30s);
  }

  ProviderHandle handle = ProviderRuntime::openai_compat(
      "Vantorin", "http://127.0.0.1:1/v1", "secret", headers({{"Authorization", "x"}, {"x-keep", "1"}}), {});
  const RawForwarder& raw = *handle.raw();
  EXPECT_EQ(raw.family, TransportFamily::OpenAiCompat);
  EXPECT_EQ(raw.base_url, "http://127.0.0.1:1/v1");
  EXPECT_EQ(raw.credential, "secret");
  EXPECT_FALSE(raw.headers.contains("authorization"));
  EXPECT_EQ(raw.headers.get("x-keep"), "1");
  EXPECT_FALSE(raw.request_id_header);
  EXPECT_EQ(raw.session_affinity_header, "x-vantorin-session-id");
  EXPECT_EQ(raw.client_request_id_header, "x-vantorin-client-request-id");
  EXPECT_FALSE(raw.attempt);

  // A different family gives its own request id header name.
  ProviderTransportConfig anthropic;
  anthropic.family = TransportFamily::Anthropic;
  anthropic.provider = "anthropic";
  EXPECT_EQ(ProviderRuntime::build_raw_forwarder(anthropic).request_id_header, "anthropic-request-id");

  // A clone shares the adapter.
  ProviderHandle clone = handle;
  EXPECT_EQ(clone.typed(), handle.typed());
  EXPECT_NE(ProviderRuntime::openai_compat("Vantorin", "http://127.0.0.1:1/v1", "secret", {}, {}).typed(),
            handle.typed());
}

TEST(ProviderRuntime, ObservedCallReportsItsAttempt) {
  TestServer server(answer_by_model);
  ProviderHandle handle = ProviderRuntime::openai_compat("local", server.url("/v1"), "k", {}, {});
  // Both calls share one context, so their observations land in one channel and their ordinals
  // keep counting.
  auto [tx, rx] = make_channel<AttemptObservation>(16);
  AttemptContext context(std::make_shared<SharedAttemptContext>(std::move(tx), "call", CallId{}));
  auto r = run_sync(handle.typed()->complete_observed(read_request(request_for("gpt-x")), {}, context));
  ASSERT_TRUE(r);
  auto failed =
      run_sync(handle.typed()->complete_observed(read_request(request_for("failing")), {}, context));
  ASSERT_FALSE(failed);

  std::vector<AttemptObservation> records;
  // Drains only what is already queued, stopping at the first poll that returns no item.
  for (auto p = rx.try_receive(); p.state == Receiver<AttemptObservation>::Polled::State::item;
       p = rx.try_receive())
    records.push_back(std::move(*p.item));
  // Each call records a start and then a finish, so two calls give four records. The failing
  // call's single attempt is ordinal 2 in the shared context.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].provider, "local");
  EXPECT_EQ(records[0].model, "gpt-x");
  const auto& ok = std::get<AttemptFinished>(records[1].phase);
  EXPECT_EQ(ok.outcome, AttemptOutcome::succeeded);
  EXPECT_EQ(ok.http_status, 200);
  EXPECT_EQ(ok.request_id, "req-9");
  EXPECT_EQ(ok.usage_completeness, UsageCompleteness::final);
  ASSERT_TRUE(ok.usage);
  EXPECT_EQ(ok.usage->tokens_in, 11u);
  const auto& bad = std::get<AttemptFinished>(records[3].phase);
  EXPECT_EQ(bad.outcome, AttemptOutcome::upstream_refused);
  EXPECT_EQ(bad.http_status, 500);
  EXPECT_EQ(bad.request_id, "r1");
  EXPECT_EQ(records[3].ordinal, 2u);
}

} // namespace
} // namespace korvel
