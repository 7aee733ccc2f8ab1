// The Ollama adapter's translations: request bodies (nested options, images
// beside the text, tool arguments as JSON), answers, and newline-delimited
// JSON streams however their bytes are cut.
#include "core/chat/reader.h"
#include "core/chat/writer.h"
#include "core/json/json_doc.h"
#include "core/json/json_value.h"
#include "providers/decoding/line_splitter.h"
#include "providers/ollama/encoder.h"
#include "providers/ollama/response_decoder.h"
#include "providers/ollama/stream_decoder.h"
#include "tests/cpp/support/contract_json.h"
#include "tests/cpp/support/memory_streams.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace korvel {
namespace {

using testing::byte_by_byte;
using testing::bytes_chunk;
using testing::cut;
using testing::drain;
using testing::end_chunk;
using testing::MemoryChunks;

using testing::body_text;
using testing::parsed;
using testing::read_request;

// Usage as a transport would report it, with reasoning_included set. It shows up as
// "reasoning_included":true in the expected usage JSON.
ParsedUsage counts(std::uint64_t in, std::uint64_t out) {
  ParsedUsage u;
  u.tokens_in = in;
  u.tokens_out = out;
  u.reasoning_included = true;
  return u;
}

TEST(OllamaEncode, RequestBodies) {
  // In the second case, the request's temperature 0.2 beats the native 1.5, num_ctx 8192 is kept,
  // and max_output_tokens becomes num_predict. The extension's "model":"x" does not replace the
  // request's model. An ollama extension that is not an object, and the openai extension, add
  // nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"model":"llama3.2","messages":[{"role":"user","content":"hi"}]})",
       R"({"messages":[{"content":"hi","role":"user"}],"model":"llama3.2"})"},
      // Sampling settings join the native options; the request's own win.
      {R"({"model":"m","messages":[],"temperature":0.2,"max_output_tokens":64,"stop":["\n\n"],)"
       R"("extensions":{"ollama":{"options":{"num_ctx":8192,"temperature":1.5},"keep_alive":"5m","model":"x"}}})",
       R"({"keep_alive":"5m","messages":[],"model":"m",)"
       R"("options":{"num_ctx":8192,"num_predict":64,"stop":["\n\n"],"temperature":0.2}})"},
      // A native "options" that is not an object is dropped; empty options are not sent.
      {R"({"model":"m","messages":[],"extensions":{"ollama":{"options":[1],"think":true}}})",
       R"({"messages":[],"model":"m","think":true})"},
      {R"({"model":"m","messages":[],"extensions":{"ollama":{"options":{}}}})",
       R"({"messages":[],"model":"m"})"},
      {R"({"model":"m","messages":[],"stop":[],"extensions":{"ollama":"x","openai":{"a":1}}})",
       R"({"messages":[],"model":"m","options":{"stop":[]}})"},
      // Every role; images beside the text; a refusal joins the text.
      {R"({"model":"m","messages":[
          {"role":"developer","content":"d","name":"dev"},
          {"role":"system","content":[{"type":"text","text":"s1"},{"type":"text","text":"s2"}]},
          {"role":"user","name":"ann","content":[{"type":"text","text":"what is "},
             {"type":"image_url","image_url":"data:image/png;base64,iVBOR;base64,w0"},
             {"type":"text","text":"this?"},{"type":"image_url","image_url":"https://x/cat.png","detail":"low"}]},
          {"role":"assistant","content":"ok","refusal":" but no"},
          {"role":"assistant","tool_calls":[{"id":"c1","name":"f","arguments":" {\"city\":\"Oslo\",\"n\":[1,2.5]} "},
             {"id":"c2","name":"g","arguments":"\"text\""}]},
          {"role":"assistant","refusal":"no"},
          {"role":"tool","content":"42","tool_call_id":"c1"}]})",
       R"({"messages":[{"content":"d","role":"system"},{"content":"s1s2","role":"system"},)"
       R"({"content":"what is this?","images":["iVBOR;base64,w0","https://x/cat.png"],"role":"user"},)"
       R"({"content":"ok but no","role":"assistant"},)"
       R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":{"city":"Oslo","n":[1,2.5]},)"
       R"("name":"f"}},{"function":{"arguments":"text","name":"g"}}]},)"
       R"({"content":"no","role":"assistant"},{"content":"42","role":"tool"}],"model":"m"})"},
      // Tools without "strict"; what Ollama has no form for is not sent.
      {R"({"model":"m","messages":[],"tools":[{"name":"f","parameters":{"type":"object"},"strict":true},)"
       R"({"name":"g","description":"d","parameters":null}],"tool_choice":"required","seed":7,)"
       R"("reasoning_effort":"high","thinking":{"enabled":true},"metadata":{"session_id":"s"}})",
       R"({"messages":[],"model":"m","tools":[)"
       R"({"function":{"description":null,"name":"f","parameters":{"type":"object"}},"type":"function"},)"
       R"({"function":{"description":"d","name":"g","parameters":null},"type":"function"}]})"},
  };
  // In the role case, developer becomes system and names are dropped. The data-URL prefix is
  // removed only once, so the later ";base64," in the payload stays, and image detail is dropped.
  // Tool arguments are trimmed and parsed into JSON, so "\"text\"" becomes the string "text". Call
  // ids are not sent.
  for (const auto& [request, expected] : cases) {
    auto body = encode_ollama_request(read_request(request));
    ASSERT_TRUE(body) << request << ": " << body.error().to_string();
    EXPECT_EQ(body_text(*body), expected) << request;
  }
}

TEST(OllamaEncode, ResponseFormats) {
  // json_object becomes the string "json". A json_schema with a schema sends only that schema,
  // even a null one. Anything else, including a json_schema without a schema, is passed through as
  // given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"json_object"})", R"("json")"},
      {R"({"type":"json_schema","json_schema":{"name":"n","schema":{"type":"object"}}})",
       R"({"type":"object"})"},
      {R"({"type":"json_schema","json_schema":{"name":"n"}})",
       R"({"json_schema":{"name":"n"},"type":"json_schema"})"},
      {R"({"type":"json_schema","json_schema":{"schema":null}})", "null"},
      {R"({"type":"text"})", R"({"type":"text"})"},
      {R"({"schema":{}})", R"({"schema":{}})"},
      {R"("json")", R"("json")"},
  };
  // Each format is spliced into an otherwise empty request, and only the encoded "format" field is
  // compared.
  for (const auto& [format, sent] : cases) {
    auto body = encode_ollama_request(
        read_request(R"({"model":"m","messages":[],"response_format":)" + format + "}"));
    ASSERT_TRUE(body) << format;
    EXPECT_EQ(body_text(body->at("format")), sent) << format;
  }
}

TEST(OllamaEncode, WhatOllamaCannotCarryIsRefused) {
  // A model made only of whitespace counts as empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"model":" ","messages":[]})", "model must not be empty"},
      {R"({"model":"m","messages":[{"role":"function","name":"f","content":"r"}]})",
       "Ollama does not support legacy function-role messages; use tool"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"input_audio","data":"QQ","format":"wav"}]}]})",
       "Ollama codec does not support audio/file content parts"},
      {R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"file"}]}]})",
       "Ollama codec does not support audio/file content parts"},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c7","name":"f","arguments":"{\"a\":"}]}]})",
       "tool call c7 arguments are not valid JSON: "},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c8","name":"f","arguments":""}]}]})",
       "tool call c8 arguments are not valid JSON: "},
  };
  // Only the message prefix is compared, because the parser's own text follows for bad tool
  // arguments. 17 is the length of "invalid request: ", so the size check proves that trailing
  // text is not empty.
  for (const auto& [request, message] : cases) {
    auto body = encode_ollama_request(read_request(request));
    ASSERT_FALSE(body) << request;
    EXPECT_TRUE(body.error().is<ProviderError::InvalidRequest>());
    std::string text = body.error().to_string();
    EXPECT_EQ(text.substr(0, std::string("invalid request: ").size() + message.size()),
              "invalid request: " + message)
        << text;
    if (message.ends_with(": ")) {
      EXPECT_GT(text.size(), message.size() + 17) << "the parser's message follows";
    }
  }
  // Arguments nested past the parser's depth limit are refused, not walked.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  ChatRequestV1 request = read_request(R"({"model":"m","messages":[]})");
  // The tool call carries id c9, name f and the nested text as its arguments. The expected error
  // names c9.
  request.messages.push_back(
      ChatMessageV1{ChatMessageV1::Assistant{{}, {}, {ToolCallV1{"c9", "f", deep, {}}}, {}}});
  auto body = encode_ollama_request(request);
  ASSERT_FALSE(body);
  EXPECT_TRUE(
      body.error().to_string().starts_with("invalid request: tool call c9 arguments are not valid JSON: "));
}

TEST(OllamaDecode, Answers) {
  struct Case {
    std::string body;
    ParsedUsage usage;
    std::string expected; // the response's JSON text without extensions
  };
  // Adds 5 reasoning tokens. Only the second case's usage shows "reasoning_tokens":5.
  ParsedUsage with_reasoning = counts(26, 298);
  with_reasoning.reasoning_tokens = 5;
  const std::string usage_26_298 =
      R"("usage":{"tokens_in":26,"tokens_out":298,"cache_creation_tokens":0,"cache_read_tokens":0,)"
      R"("reasoning_included":true,"completeness":"final","basis":"provider_reported","attempts":0}})";
  // Tool calls get minted ids by array position: the nameless call at 1 is dropped, yet h at 3 is
  // ollama_call_3. The string id "own" is kept, while the numeric id 5 is replaced by
  // ollama_call_4. Missing arguments become "null", a string argument becomes its JSON text, and
  // object keys are sorted. The last two cases fall back to "req-model", leave out the id, map
  // "load" to unknown, and omit finish_reason when done_reason is null.
  const std::vector<Case> cases = {
      {R"({"model":"llama3.2","created_at":"2023-08-04T19:22:45.499127Z","message":{"role":"assistant",)"
       R"("content":"Hello!"},"done":true,"done_reason":"stop","prompt_eval_count":26,"eval_count":298})",
       counts(26, 298),
       R"({"schema_version":"1","id":"2023-08-04T19:22:45.499127Z","model":"llama3.2","output":)"
       R"({"content":"Hello!"},"finish_reason":"stop",)" +
           usage_26_298},
      // Tool calls: minted ids by array position, arguments as JSON text,
      // calls without a function name dropped.
      {R"({"model":"qwen3","message":{"content":"","tool_calls":[)"
       R"({"function":{"name":"get_weather","arguments":{"city":"Oslo","days":2,"x":{"b":1,"a":null}}}},)"
       R"({"function":{"arguments":{}}},{"id":"own","function":{"name":"g"}},)"
       R"({"function":{"name":"h","arguments":"say \"hi\""}},{"id":5,"function":{"name":"k","arguments":[1.5,true]}},)"
       R"({"function":"f"},{"name":"top"}]},"done_reason":"length"})",
       with_reasoning,
       R"({"schema_version":"1","model":"qwen3","output":{"tool_calls":[)"
       R"({"id":"ollama_call_0","name":"get_weather","arguments":"{\"city\":\"Oslo\",\"days\":2,\"x\":{\"a\":null,\"b\":1}}"},)"
       R"({"id":"own","name":"g","arguments":"null"},)"
       R"({"id":"ollama_call_3","name":"h","arguments":"\"say \\\"hi\\\"\""},)"
       R"({"id":"ollama_call_4","name":"k","arguments":"[1.5,true]"}]},"finish_reason":"length",)"
       R"("usage":{"tokens_in":26,"tokens_out":298,"cache_creation_tokens":0,"cache_read_tokens":0,)"
       R"("reasoning_tokens":5,"reasoning_included":true,"completeness":"final","basis":"provider_reported",)"
       R"("attempts":0}})"},
      // Odd shapes degrade: no content, the request's model, unknown reasons.
      {R"({"model":7,"created_at":1,"message":{"content":null,"tool_calls":{}},"done_reason":"load"})",
       counts(26, 298),
       R"({"schema_version":"1","model":"req-model","output":{},"finish_reason":"unknown",)" + usage_26_298},
      {R"({"message":{"content":["a"]},"done_reason":null})", ParsedUsage{},
       R"({"schema_version":"1","model":"req-model","output":{},"usage":{"tokens_in":0,"tokens_out":0,)"
       R"("cache_creation_tokens":0,"cache_read_tokens":0,"completeness":"final","basis":"provider_reported",)"
       R"("attempts":0}})"},
  };
  // Each body is decoded with "req-model" as the fallback model. Extensions are checked separately
  // and then cleared, so the expected text covers the rest.
  for (const auto& c : cases) {
    auto r = decode_ollama_response(parsed(c.body), c.usage, "req-model");
    ASSERT_TRUE(r) << c.body << ": " << r.error().to_string();
    EXPECT_EQ(r->extensions.at("ollama"), parsed(c.body)) << "the whole body is kept";
    r->extensions.clear();
    EXPECT_EQ(to_json_text(*r), c.expected) << c.body;
  }
}

TEST(OllamaDecode, AnswerWithoutMessageIsTransport) {
  // A missing, string or null message fails, even when the body has an error field. A top-level
  // array fails the same way.
  for (const char* body :
       {R"({})", R"({"message":"hi"})", R"({"message":null})", R"({"error":"model not found"})", R"([1])"}) {
    auto r = decode_ollama_response(parsed(body), ParsedUsage{}, "m");
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().to_string(), "transport error: Ollama response has no message");
  }
}

// ---- Streams ------------------------------------------------------------------

std::vector<std::string> decode(std::deque<StreamItem> items, std::string model = "req-model") {
  // Feeds the items through the stream decoder as if from a transport and collects the events with
  // drain.
  return drain(decode_ollama_stream(std::make_unique<MemoryChunks>(std::move(items)), std::move(model)));
}

// Appends a line feed after every line, including the last.
std::string ndjson(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines)
    out += line + "\n";
  return out;
}

// Shared prefix of a streamed line. Its created_at t0 and model give the id and model seen in
// kStart.
const std::string kHead = R"({"model":"llama3.2","created_at":"t0",)";
const std::string kStart = R"({"event":"response_start","id":"t0","model":"llama3.2"})";

std::string text(const std::string& delta) { return R"({"event":"text_delta","delta":")" + delta + "\"}"; }

TEST(OllamaStream, EventSequences) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  // The tool index restarts at 0 for each line's tool_calls array, while the minted id counter
  // carries on across lines, so h gets ollama_call_2. A dropped call still uses up a minted
  // number, so f becomes ollama_call_1. Done lines with reason 7 or null give stop, "load" gives
  // unknown, and "done":"true" as a string gives no finish.
  const std::vector<Case> cases = {
      {"text, then a done line; empty content gives no delta; non-ASCII split anywhere",
       ndjson({kHead + R"("message":{"role":"assistant","content":"Gr\u00fc"},"done":false})",
               kHead + R"("message":{"role":"assistant","content":"ße ✓ 🦙"},"done":false})",
               kHead + R"("message":{"role":"assistant","content":""},"done":false})",
               kHead + R"("message":{"role":"assistant","content":""},"done":true,"done_reason":"stop",)"
                       R"("total_duration":5,"prompt_eval_count":26,"eval_count":3})"}),
       {kStart, text("Grü"), text("ße ✓ 🦙"), R"({"event":"finish","reason":"stop"})"}},
      {"two calls in a line, then one call in a later line: indexes restart, minted ids count on",
       ndjson(
           {kHead +
                R"("message":{"content":"","tool_calls":[)"
                R"({"function":{"name":"f","arguments":{"a":1}}},{"function":{"name":"g","arguments":{}}}]}})",
            kHead +
                R"("message":{"content":"","tool_calls":[{"function":{"name":"h"}},{"id":"own","function":)"
                R"({"name":"k","arguments":"s"}}]}})",
            kHead + R"("message":{"content":""},"done":true,"done_reason":"length"})"}),
       {kStart, R"({"event":"tool_call_start","index":0,"id":"ollama_call_0","name":"f"})",
        R"({"event":"tool_call_arguments_delta","index":0,"delta":"{\"a\":1}"})",
        R"({"event":"tool_call_end","index":0})",
        R"({"event":"tool_call_start","index":1,"id":"ollama_call_1","name":"g"})",
        R"({"event":"tool_call_arguments_delta","index":1,"delta":"{}"})",
        R"({"event":"tool_call_end","index":1})",
        R"({"event":"tool_call_start","index":0,"id":"ollama_call_2","name":"h"})",
        R"({"event":"tool_call_arguments_delta","index":0,"delta":"null"})",
        R"({"event":"tool_call_end","index":0})",
        R"({"event":"tool_call_start","index":1,"id":"own","name":"k"})",
        R"({"event":"tool_call_arguments_delta","index":1,"delta":"\"s\""})",
        R"({"event":"tool_call_end","index":1})", R"({"event":"finish","reason":"length"})"}},
      {"a dropped call keeps no index; a done line without a reason is a stop",
       ndjson(
           {R"({"message":{"tool_calls":[{"function":{"arguments":{}}},{"function":{"name":"f"}}]},"done":true})"}),
       {R"({"event":"response_start","id":null,"model":"req-model"})",
        R"({"event":"tool_call_start","index":0,"id":"ollama_call_1","name":"f"})",
        R"({"event":"tool_call_arguments_delta","index":0,"delta":"null"})",
        R"({"event":"tool_call_end","index":0})", R"({"event":"finish","reason":"stop"})"}},
      {"unparsable and blank lines are skipped; CRLF lines read; odd reasons",
       "\n\r\nnot json\n{\"message\":{\"content\":\"a\"}}\r\n{\"done\":true,\"done_reason\":\"load\"}\n"
       "{\"done\":true,\"done_reason\":7}\n{\"done\":\"true\"}\n{\"done\":true,\"done_reason\":null}\n",
       {R"({"event":"response_start","id":null,"model":"req-model"})", text("a"),
        R"({"event":"finish","reason":"unknown"})", R"({"event":"finish","reason":"stop"})",
        R"({"event":"finish","reason":"stop"})"}},
      {"a last line without a line feed still counts, and no finish is invented",
       kHead + R"("message":{"content":"tail"}})",
       {kStart, text("tail")}},
      {"a null error is no error",
       ndjson({kHead + R"("error":null,"message":{"content":"x"}})"}),
       {kStart, text("x")}},
  };
  // Each case is decoded whole, byte by byte, and cut at two points: at, stepping by 5 from 1, and
  // a third of at.
  for (const auto& c : cases) {
    EXPECT_EQ(decode(cut(c.text, {})), c.expected) << c.name;
    EXPECT_EQ(decode(byte_by_byte(c.text)), c.expected) << c.name;
    // However the bytes are cut (mid-line, mid-character), the events are the same.
    for (std::size_t at = 1; at < c.text.size(); at += 5)
      ASSERT_EQ(decode(cut(c.text, {at / 3, at})), c.expected) << c.name << " cut at " << at / 3 << "," << at;
  }
}

TEST(OllamaStream, ErrorLinesFailTheStream) {
  // The server reports a failure as a line of its own, mid-stream or first.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {ndjson({kHead + R"("message":{"content":"par"}})",
               R"({"error":"model runner has unexpectedly stopped"})",
               kHead + R"("message":{"content":"never"},"done":true})"}),
       {kStart, text("par"), "error: transport error: model runner has unexpectedly stopped"}},
      {ndjson({R"({"error":"model \"x\" not found, try pulling it first"})"}),
       {R"(error: transport error: model "x" not found, try pulling it first)"}},
      {ndjson({R"({"error":{"message":"out of memory","code":500}})"}),
       {"error: transport error: out of memory"}},
      {ndjson({R"({"error":{"code":500}})"}), {R"(error: transport error: {"code":500})"}},
      {R"({"error":"no line feed"})", {"error: transport error: no line feed"}},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(decode(cut(bytes, {})), expected) << bytes;
    EXPECT_EQ(decode(byte_by_byte(bytes)), expected) << bytes;
  }
  // No usage follows a failure, even when the transport saw counts.
  std::deque<StreamItem> items;
  items.emplace_back(bytes_chunk(ndjson({kHead + R"("message":{"content":"a"}})", R"({"error":"boom"})"})));
  // The end chunk carries counts 3 and 4, yet the expected events stop at the error.
  items.emplace_back(end_chunk(counts(3, 4)));
  EXPECT_EQ(decode(std::move(items)),
            (std::vector<std::string>{kStart, text("a"), "error: transport error: boom"}));
}

TEST(OllamaStream, UsageFromTheFinalChunkOnce) {
  // Exactly one usage event, with 26 and 3, follows finish. The later end chunk with 1 and 1 adds
  // nothing. Every item is built with 2 as its second argument, and the event reports attempts 2.
  const std::string usage_event =
      R"({"event":"usage","usage":{"tokens_in":26,"tokens_out":3,"cache_creation_tokens":0,"cache_read_tokens":0,)"
      R"("reasoning_included":true,"completeness":"final","basis":"provider_reported","attempts":2,)"
      R"("outcome":"success"}})";
  std::deque<StreamItem> items;
  items.emplace_back(bytes_chunk(ndjson({kHead + R"("message":{"content":"a"}})"}), 2));
  items.emplace_back(bytes_chunk(
      ndjson({kHead + R"("message":{"content":""},"done":true,"prompt_eval_count":26,"eval_count":3})"}), 2));
  items.emplace_back(end_chunk(counts(26, 3), 2));
  items.emplace_back(end_chunk(counts(1, 1), 2));
  EXPECT_EQ(
      decode(std::move(items)),
      (std::vector<std::string>{kStart, text("a"), R"({"event":"finish","reason":"stop"})", usage_event}));
}

TEST(OllamaStream, TransportFailuresEndTheStream) {
  std::deque<StreamItem> items;
  items.emplace_back(bytes_chunk(ndjson({kHead + R"("message":{"content":"a"}})"})));
  // The transport error is reported as the last event, and the chunk queued after it produces
  // nothing.
  items.emplace_back(unexpected(ProviderError::transport("connection reset")));
  items.emplace_back(bytes_chunk(ndjson({kHead + R"("message":{"content":"never"}})"})));
  EXPECT_EQ(decode(std::move(items)),
            (std::vector<std::string>{kStart, text("a"), "error: transport error: connection reset"}));

  // 8 MiB of an unfinished line are still accepted; one byte more is not.
  std::string limit(kMaxPendingLine, 'x');
  // Exactly kMaxPendingLine bytes without a line feed yield no events and no error.
  EXPECT_EQ(decode(cut(limit, {})), std::vector<std::string>{});
  std::deque<StreamItem> over;
  // The first line completes, which leaves a pending tail exactly at the limit. The lone "y"
  // pushes it one byte over, so the error comes before any line feed could arrive.
  over.emplace_back(bytes_chunk(ndjson({kHead + R"("message":{"content":"a"}})"}) + limit));
  over.emplace_back(bytes_chunk("y"));
  over.emplace_back(bytes_chunk("\n" + ndjson({kHead + R"("message":{"content":"never"}})"})));
  EXPECT_EQ(decode(std::move(over)),
            (std::vector<std::string>{
                kStart, text("a"),
                "error: transport error: upstream stream exceeded 8388608 bytes with no line boundary"}));
}

} // namespace
} // namespace korvel
