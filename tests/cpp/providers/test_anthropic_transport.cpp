// The Anthropic transport on its own (the wire form of its calls) and the
// typed Anthropic handle end to end, against a local server.
#include "core/chat/reader.h"
#include "core/json/json_doc.h"
#include "core/json/json_value.h"
#include "providers/anthropic/family.h"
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

HeaderMap headers(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  HeaderMap m;
  for (const auto& [n, v] : pairs)
    m.append(n, v);
  return m;
}

const char* kAnswer =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[)"
    R"({"type":"thinking","thinking":"ponder","signature":"s"},{"type":"text","text":"hello"},)"
    R"({"type":"tool_use","id":"tu_1","name":"get","input":{"city":"Oslo"}}],"stop_reason":"tool_use",)"
    R"("usage":{"input_tokens":11,"output_tokens":7,"cache_creation_input_tokens":5,"cache_read_input_tokens":3}})";

// Two events per chunk at most, cut inside lines, as a server's writes may fall.
const std::vector<std::string> kStreamPieces = {
    "event: message_start\ndata: "
    "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_2\",\"model\":\"claude-x\","
    "\"usage\":{\"input_tokens\":20,\"cache_creation_input_tokens\":2,\"cache_read_input_tokens\":6,"
    "\"output_tokens\":1}}}\n\nevent: content_block_start\nda",
    "ta: "
    "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"he\"}}\n\n",
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"llo\"}}\n\n"
    "data: {\"type\":\"content_block_stop\",\"index\":0}\n\ndata: {\"type\":\"message_delta\","
    "\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":9}}\n\n",
    "data: {\"type\":\"message_stop\"}\n\n",
};

void answer_by_model(const ReceivedRequest& req, Connection& c) {
  auto has = [&](std::string_view model) { return req.body.find(model) != std::string::npos; };
  if (has("\"overloaded\"")) {
    c.respond(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
              {{"anthropic-request-id", "req_a1"}});
  } else if (has("\"rate-limited\"")) {
    c.respond(429, "slow down");
  } else if (has("\"bad-key\"")) {
    c.respond(401, R"({"type":"error"})");
  } else if (has("\"not-json\"")) {
    c.respond(200, "<html>oops</html>");
  } else if (has("\"no-content\"")) {
    c.respond(200, R"({"id":"msg_3","type":"message"})");
  } else if (has("\"stream-error\"")) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.write_chunk(kStreamPieces[0]);
    c.write_chunk("event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
                  "\"message\":\"Overloaded\"}}\n\n");
    c.end_chunks();
  } else if (has("\"stream\":true")) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (const std::string& piece : kStreamPieces)
      c.write_chunk(piece);
    c.end_chunks();
  } else {
    c.respond(200, kAnswer, {{"anthropic-request-id", "req_ok"}});
  }
}

ProviderRequest request_with(nlohmann::json body) {
  ProviderRequest r;
  r.model = "m";
  r.body = std::move(body);
  return r;
}

TEST(AnthropicTransport, WireFormOfACall) {
  TestServer server(answer_by_model);
  FamilyTransport transport(anthropic_family(), server.url("/base//"), "sk-ant");
  transport.set_headers(headers({{"x-team", "base"}, {"x-over", "base"}, {"x-api-key", "stolen"}}));
  EXPECT_EQ(transport.slug(), "anthropic");
  ProviderRequest request = request_with(parsed(R"({"model":"m","stream":true,"messages":[]})"));
  request.headers = headers({{"x-over", "call"},
                             {"anthropic-version", "1999-01-01"},
                             {"authorization", "Bearer wire"},
                             {"X-Api-Key", "wire"},
                             {"anthropic-beta", "b1"}});
  auto r = run_sync(transport.complete(request));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->attempts, 1u);
  EXPECT_EQ(std::tie(r->usage.tokens_in, r->usage.tokens_out, r->usage.cache_creation_tokens,
                     r->usage.cache_read_tokens),
            std::make_tuple(11u, 7u, 5u, 3u));
  EXPECT_EQ(r->body.at("id"), "msg_1");
  ReceivedRequest seen = server.last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/base/v1/messages");
  EXPECT_EQ(seen.body, R"({"messages":[],"model":"m","stream":false})");
  EXPECT_EQ(seen.header("x-api-key"), "sk-ant");
  EXPECT_FALSE(seen.header("authorization"));
  EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("x-team"), "base");
  EXPECT_EQ(seen.header("x-over"), "call");
  EXPECT_EQ(seen.header("anthropic-beta"), "b1");
  int credentials = 0;
  for (const auto& [n, v] : seen.headers)
    credentials += n == "x-api-key" || n == "anthropic-version";
  EXPECT_EQ(credentials, 2);

  // The bearer scheme replaces x-api-key; an empty key is still sent.
  FamilyTransport bearer(anthropic_family(), server.url("/"), "tok");
  bearer.set_bearer(true);
  ASSERT_TRUE(run_sync(bearer.complete(request_with(parsed("{}")))));
  EXPECT_EQ(server.last().header("authorization"), "Bearer tok");
  EXPECT_FALSE(server.last().header("x-api-key"));
  EXPECT_EQ(server.last().target, "/v1/messages");
  FamilyTransport keyless(anthropic_family(), server.url(""), "");
  ASSERT_TRUE(run_sync(keyless.complete(request_with(parsed("[1]")))));
  EXPECT_EQ(server.last().header("x-api-key"), "");
  EXPECT_EQ(server.last().body, "[1]") << "only an object body gets the stream switch";
}

TEST(AnthropicTransport, StreamSniffsUsage) {
  TestServer server(answer_by_model);
  FamilyTransport transport(anthropic_family(), server.url(""), "k");
  auto opened = run_sync(transport.stream(request_with(parsed(R"({"model":"m","stream":false})"))));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(server.last().body, R"({"model":"m","stream":true})");
  std::string bytes;
  std::optional<ParsedUsage> final_usage;
  run_sync([](ProviderStream s, std::string& out, std::optional<ParsedUsage>& usage) -> Task<void> {
    while (auto item = co_await s->next()) {
      EXPECT_TRUE(*item);
      out += (*item)->bytes;
      if ((*item)->done) usage = (*item)->usage;
    }
  }(std::move(*opened), bytes, final_usage));
  std::string all;
  for (const auto& p : kStreamPieces)
    all += p;
  EXPECT_EQ(bytes, all);
  ASSERT_TRUE(final_usage);
  EXPECT_EQ(std::tie(final_usage->tokens_in, final_usage->tokens_out, final_usage->cache_creation_tokens,
                     final_usage->cache_read_tokens),
            std::make_tuple(20u, 9u, 2u, 6u));
}

TEST(AnthropicRuntime, CompleteEndToEnd) {
  TestServer server(answer_by_model);
  ProviderHandle handle = ProviderRuntime::anthropic(server.url("/"), "sk-ant", false,
                                                     headers({{"X-Base", "base"},
                                                              {"Authorization", "Bearer evil"},
                                                              {"x-api-key", "evil"},
                                                              {"anthropic-version", "1999"}}),
                                                     {});
  EXPECT_EQ(handle.slug(), "anthropic");
  EXPECT_EQ(handle.family(), TransportFamily::Anthropic);
  ChatRequestV1 request = read_request(
      R"({"model":"claude-x","max_output_tokens":100,"messages":[{"role":"system","content":"be brief"},)"
      R"({"role":"user","content":"hi"}],"extensions":{"anthropic":{"system":[{"cache_control":{"type":"ephemeral"}}]}}})");
  auto response = run_sync(handle.complete_with(request, headers({{"x-api-key", "wire"}})));
  ASSERT_TRUE(response) << response.error().to_string();
  ReceivedRequest seen = server.last();
  EXPECT_EQ(seen.target, "/v1/messages");
  EXPECT_EQ(
      seen.body,
      R"({"max_tokens":100,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
      R"("model":"claude-x","stream":false,"system":[{"cache_control":{"type":"ephemeral"},"text":"be brief",)"
      R"("type":"text"}]})");
  EXPECT_EQ(seen.header("x-api-key"), "sk-ant");
  EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen.header("x-base"), "base");
  EXPECT_FALSE(seen.header("authorization"));

  EXPECT_EQ(response->id, "msg_1");
  EXPECT_EQ(response->output.content, MessageContent{"hello"});
  ASSERT_EQ(response->output.tool_calls.size(), 1u);
  EXPECT_EQ(response->output.tool_calls[0], (ToolCallV1{"tu_1", "get", R"({"city":"Oslo"})", {}}));
  EXPECT_EQ(response->finish_reason, FinishReasonV1::tool_calls);
  EXPECT_EQ(std::tie(response->usage.tokens_in, response->usage.tokens_out,
                     response->usage.cache_creation_tokens, response->usage.cache_read_tokens),
            std::make_tuple(11u, 7u, 5u, 3u));
  EXPECT_EQ(response->usage.attempts, 1u);
  EXPECT_EQ(response->usage.outcome, "success");
  EXPECT_EQ(response->usage.duration_source, LatencySource::boundary);
  EXPECT_EQ(response->extensions.at("reasoning"), "ponder");
  EXPECT_EQ(response->extensions.at("anthropic"), parsed(kAnswer));

  // Without the native body the reasoning stays.
  request.include_native_response = false;
  auto lean = run_sync(handle.complete_with(request, {}));
  ASSERT_TRUE(lean);
  EXPECT_FALSE(lean->extensions.contains("anthropic"));
  EXPECT_EQ(lean->extensions.at("reasoning"), "ponder");

  // The bearer handle.
  ProviderHandle bearer = ProviderRuntime::anthropic(server.url(""), "tok", true, {}, {});
  ASSERT_TRUE(run_sync(bearer.complete_with(request, {})));
  EXPECT_EQ(server.last().header("authorization"), "Bearer tok");
  EXPECT_FALSE(server.last().header("x-api-key"));
}

TEST(AnthropicRuntime, FailuresAreTypedErrors) {
  TestServer server(answer_by_model);
  ProviderHandle handle = ProviderRuntime::anthropic(server.url(""), "sk-secret", false, {}, {});
  auto call = [&](const std::string& model) {
    return run_sync(handle.complete_with(
        read_request(R"({"model":")" + model + R"(","max_output_tokens":8,"messages":[]})"), {}));
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"overloaded",
       R"(upstream status 529: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"
       " [request-id: req_a1]"},
      {"rate-limited", "rate limited (429)"},
      {"bad-key", "auth failed (401/403)"},
      {"not-json", "transport error: error decoding response body: "},
      {"no-content", "transport error: Anthropic response has no content array"},
  };
  for (const auto& [model, text] : cases) {
    auto r = call(model);
    ASSERT_FALSE(r) << model;
    EXPECT_EQ(r.error().to_string().substr(0, text.size()), text) << r.error().to_string();
    EXPECT_EQ(r.error().to_string().find("sk-secret"), std::string::npos);
  }
  auto overloaded = call("overloaded");
  ASSERT_TRUE(overloaded.error().is<ProviderError::Upstream>());
  EXPECT_EQ(std::get<ProviderError::Upstream>(overloaded.error().value).request_id, "req_a1");
  EXPECT_TRUE(overloaded.error().retryable());

  // Refused before sending, for a call and a stream alike.
  int sent = server.requests();
  auto uncapped = run_sync(handle.complete_with(read_request(R"({"model":"m","messages":[]})"), {}));
  ASSERT_FALSE(uncapped);
  EXPECT_EQ(uncapped.error().to_string(), "invalid request: Anthropic requires max_output_tokens");
  auto stream = run_sync(handle.stream_with(read_request(R"({"model":"m","messages":[]})"), {}));
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().is<ProviderError::InvalidRequest>());
  EXPECT_EQ(server.requests(), sent);
}

TEST(AnthropicRuntime, StreamEndToEnd) {
  TestServer server(answer_by_model);
  ProviderHandle handle = ProviderRuntime::anthropic(server.url(""), "k", false, {}, {});
  auto stream = run_sync(handle.stream_with(
      read_request(
          R"({"model":"claude-x","max_output_tokens":8,"messages":[{"role":"user","content":"hi"}]})"),
      {}));
  ASSERT_TRUE(stream) << stream.error().to_string();
  std::vector<std::string> events = drain(std::move(*stream));
  EXPECT_EQ(server.last().body,
            R"({"max_tokens":8,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
            R"("model":"claude-x","stream":true})");
  // How the pieces arrive decides how many partial usage events there are;
  // the content events and the final usage do not depend on it.
  std::vector<std::string> content;
  std::vector<nlohmann::json> usage;
  for (const std::string& e : events) {
    nlohmann::json event = parsed(e);
    if (event.at("event") == "usage")
      usage.push_back(event.at("usage"));
    else
      content.push_back(e);
  }
  EXPECT_EQ(content, (std::vector<std::string>{
                         R"({"event":"response_start","id":"msg_2","model":"claude-x"})",
                         R"({"event":"text_delta","delta":"he"})", R"({"event":"text_delta","delta":"llo"})",
                         R"({"event":"finish","reason":"stop"})"}));
  ASSERT_GE(usage.size(), 2u);
  for (std::size_t i = 0; i + 1 < usage.size(); ++i) {
    EXPECT_EQ(usage[i].at("completeness"), "partial");
    EXPECT_FALSE(usage[i].contains("outcome"));
  }
  const nlohmann::json& last = usage.back();
  EXPECT_EQ(last.at("completeness"), "final");
  EXPECT_EQ(last.at("outcome"), "success");
  EXPECT_EQ(std::make_tuple(last.at("tokens_in"), last.at("tokens_out"), last.at("cache_creation_tokens"),
                            last.at("cache_read_tokens")),
            std::make_tuple(nlohmann::json(20), nlohmann::json(9), nlohmann::json(2), nlohmann::json(6)));
  EXPECT_EQ(last.at("time_to_first_token_source"), "boundary");
  EXPECT_EQ(parsed(events.back()).at("event"), "usage") << "the final usage comes last";

  // An error the stream reports ends it with a Transport error, not a success.
  auto failing = run_sync(handle.stream_with(
      read_request(R"({"model":"stream-error","max_output_tokens":8,"messages":[]})"), {}));
  ASSERT_TRUE(failing);
  std::vector<std::string> failed = drain(std::move(*failing));
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back(), "error: transport error: Overloaded");
  for (const std::string& e : failed)
    EXPECT_EQ(e.find("\"outcome\""), std::string::npos) << e;
}

} // namespace
} // namespace korvel
