// The Cohere adapter's translations: v2 chat request bodies, answers and
// typed event streams.
#include "core/chat/reader.h"
#include "core/chat/writer.h"
#include "core/json/json_doc.h"
#include "core/json/json_value.h"
#include "providers/cohere/encoder.h"
#include "providers/cohere/response_decoder.h"
#include "providers/cohere/stream_decoder.h"
#include "providers/decoding/line_splitter.h"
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

// Each case pairs a request with the exact Cohere v2 body text expected for it.
TEST(CohereEncode, RequestBodies) {
  // The cases cover string content becoming text parts; max_output_tokens (100) replacing the
  // extension's max_tokens (5) and the request's model replacing "other", while the extension's
  // stream:true and safety_mode survive and the openai extension is ignored; and a non-object
  // cohere extension being dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"model":"command-r","messages":[{"role":"user","content":"hi"}]})",
       R"({"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"command-r"})"},
      // Native options pass through; the request's own keys replace theirs.
      {R"({"model":"m","messages":[],"max_output_tokens":100,)"
       R"("extensions":{"cohere":{"max_tokens":5,"safety_mode":"OFF","model":"other","stream":true},)"
       R"("openai":{"logprobs":true}}})",
       R"({"max_tokens":100,"messages":[],"model":"m","safety_mode":"OFF","stream":true})"},
      {R"({"model":"m","messages":[],"extensions":{"cohere":"x"}})", R"({"messages":[],"model":"m"})"},
      // Every role Cohere takes; names are never sent.
      {R"({"model":"m","messages":[
          {"role":"developer","content":"d","name":"dev"},
          {"role":"system","content":[{"type":"text","text":"s"}]},
          {"role":"user","name":"ann","content":[{"type":"text","text":"look"},
             {"type":"image_url","image_url":"u","detail":"low"},{"type":"image_url","image_url":"v"}]},
          {"role":"assistant","refusal":"no","tool_calls":[{"id":"c1","name":"f","arguments":"{\"a\":1}",
             "extensions":{"k":1}}]},
          {"role":"assistant","content":"ok","name":"bot","refusal":"but"},
          {"role":"assistant"},
          {"role":"tool","content":"42","tool_call_id":"c1"}]})",
       R"({"messages":[{"content":[{"text":"d","type":"text"}],"role":"system"},)"
       R"({"content":[{"text":"s","type":"text"}],"role":"system"},)"
       R"({"content":[{"text":"look","type":"text"},{"image_url":{"detail":"low","url":"u"},"type":"image_url"},)"
       R"({"image_url":{"detail":null,"url":"v"},"type":"image_url"}],"role":"user"},)"
       R"({"content":[{"text":"no","type":"text"}],"role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{\"a\":1}","name":"f"},"id":"c1","type":"function"}]},)"
       R"({"content":[{"text":"ok","type":"text"},{"text":"but","type":"text"}],"role":"assistant"},)"
       R"({"content":[],"role":"assistant"},)"
       R"({"content":[{"text":"42","type":"text"}],"role":"tool","tool_call_id":"c1"}],"model":"m"})"},
      // Tools, choice and sampling; metadata, reasoning effort and thinking stay home.
      {R"({"model":"m","messages":[],"tools":[{"name":"f","parameters":{"type":"object"}},)"
       R"({"name":"g","description":"d","parameters":null,"strict":true}],"tool_choice":{"name":"f"},)"
       R"("temperature":0.2,"seed":-7,"stop":[],"response_format":{"type":"json_object"},)"
       R"("reasoning_effort":"high","thinking":{"enabled":true,"budget_tokens":1024},)"
       R"("metadata":{"session_id":"s"},"include_native_response":false})",
       R"({"messages":[],"model":"m","response_format":{"type":"json_object"},"seed":-7,"stop_sequences":[],)"
       R"("temperature":0.2,"tool_choice":{"function":{"name":"f"},"type":"function"},)"
       R"("tools":[{"function":{"description":null,"name":"f","parameters":{"type":"object"},"strict":null},)"
       R"("type":"function"},{"function":{"description":"d","name":"g","parameters":null,"strict":true},)"
       R"("type":"function"}]})"},
      {R"({"model":"m","messages":[],"tool_choice":"auto","stop":["a","b"]})",
       R"({"messages":[],"model":"m","stop_sequences":["a","b"],"tool_choice":"AUTO"})"},
      {R"({"model":"m","messages":[],"tool_choice":"none"})",
       R"({"messages":[],"model":"m","tool_choice":"NONE"})"},
      {R"({"model":"m","messages":[],"tool_choice":"required"})",
       R"({"messages":[],"model":"m","tool_choice":"REQUIRED"})"},
  };
  // Further cases map developer to system, give images a null detail when it is absent, append an
  // assistant refusal as a text part after its content, drop tool-call extensions, and give an
  // empty assistant an empty content list. They also rename stop to stop_sequences, upper-case the
  // tool_choice strings, and fill description/strict with null in tools.
  for (const auto& [request, expected] : cases) {
    auto body = encode_cohere_request(read_request(request));
    ASSERT_TRUE(body) << request << ": " << body.error().to_string();
    // Exact text comparison, so key order matters: every expected body lists its keys
    // alphabetically.
    EXPECT_EQ(body_text(*body), expected) << request;
  }
}

// A model of only blanks counts as empty, and a function-role message is refused even after a
// valid one.
TEST(CohereEncode, RefusedRequests) {
  const std::string parts_error = "invalid request: Cohere codec does not support audio/file parts";
  // Audio and file parts are refused in user, assistant and tool messages, even alongside text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"model":"  ","messages":[]})", "invalid request: model must not be empty"},
      {R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"function","content":"r","name":"f"}]})",
       "invalid request: Cohere v2 does not support legacy function-role messages; use tool"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"input_audio","data":"QQ","format":"wav"}]}]})",
       parts_error},
      {R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"file","file_id":"f"}]}]})",
       parts_error},
      {R"({"model":"m","messages":[{"role":"tool","tool_call_id":"c","content":[{"type":"text","text":"a"},)"
       R"({"type":"file","filename":"x.pdf"}]}]})",
       parts_error},
  };
  for (const auto& [request, error] : cases) {
    auto body = encode_cohere_request(read_request(request));
    ASSERT_FALSE(body) << request;
    // Every refusal is an InvalidRequest.
    EXPECT_TRUE(body.error().is<ProviderError::InvalidRequest>());
    EXPECT_EQ(body.error().to_string(), error) << request;
  }
}

// Provider-reported counts with reasoning_included set, the usage form the decoder is given.
ParsedUsage reported_usage(std::uint64_t in, std::uint64_t out) {
  ParsedUsage u;
  u.tokens_in = in;
  u.tokens_out = out;
  u.reasoning_included = true;
  return u;
}

// Expected usage JSON for counts 7/3 with the given outcome; attempts stays 0 in a decoded answer.
std::string usage_of(std::string_view outcome) {
  return R"("usage":{"tokens_in":7,"tokens_out":3,"cache_creation_tokens":0,"cache_read_tokens":0,)"
         R"("reasoning_included":true,"completeness":"final","basis":"provider_reported","attempts":0,)"
         R"("outcome":")" +
         std::string(outcome) + R"("}})";
}
const std::string kUsage = usage_of("success");

TEST(CohereDecode, Answers) {
  struct Case {
    std::string body;
    std::string expected; // the response's JSON text without extensions
  };
  // Case one: "Hel" and "lo" join to "Hello" and the thinking part is skipped. Only tool calls
  // with an id, a name and arguments survive (t1, t5); t5 shows a type is not required. tool_plan
  // is dropped and the model always comes from the request argument.
  const std::vector<Case> cases = {
      {R"({"id":"r1","finish_reason":"TOOL_CALL","message":{"role":"assistant","content":[)"
       R"({"type":"text","text":"Hel"},{"type":"thinking","thinking":"hm"},{"type":"text","text":"lo"}],)"
       R"("tool_plan":"p","tool_calls":[{"id":"t1","type":"function","function":{"name":"f","arguments":"{}"}},)"
       R"({"id":"t2","function":{"name":"g"}},{"id":"t3","function":{"arguments":"{}"}},{"function":{"name":"h",)"
       R"("arguments":"{}"}},{"id":"t5","function":{"name":"k","arguments":"{\"x\":1}"}}]},)"
       R"("usage":{"billed_units":{"input_tokens":7,"output_tokens":3}}})",
       R"({"schema_version":"1","id":"r1","model":"req-model","output":{"content":"Hello","tool_calls":[)"
       R"({"id":"t1","name":"f","arguments":"{}"},{"id":"t5","name":"k","arguments":"{\"x\":1}"}]},)"
       R"("finish_reason":"tool_calls",)" +
           kUsage},
      {R"({"id":"r2","finish_reason":"STOP_SEQUENCE","message":{"content":[{"text":"a"},{"type":"text","text":7}]}})",
       R"({"schema_version":"1","id":"r2","model":"req-model","output":{"content":"a"},"finish_reason":"stop",)" +
           kUsage},
      // Content without any string text is no content; odd shapes degrade.
      {R"({"id":9,"finish_reason":"ERROR","message":{"content":[{"type":"text"},{"text":""}],"tool_calls":{}}})",
       R"({"schema_version":"1","model":"req-model","output":{},"finish_reason":"unknown",)" +
           usage_of("error")},
      {R"({"message":{},"finish_reason":"TIMEOUT"})",
       R"({"schema_version":"1","model":"req-model","output":{},"finish_reason":"unknown",)" +
           usage_of("error")},
      {R"({"message":{"content":"plain"},"finish_reason":null})",
       R"({"schema_version":"1","model":"req-model","output":{},)" + kUsage},
      {R"({"message":{},"finish_reason":"COMPLETE"})",
       R"({"schema_version":"1","model":"req-model","output":{},"finish_reason":"stop",)" + kUsage},
      {R"({"message":{},"finish_reason":"MAX_TOKENS"})",
       R"({"schema_version":"1","model":"req-model","output":{},"finish_reason":"length",)" + kUsage},
  };
  for (const auto& c : cases) {
    // Usage counts come from the ParsedUsage argument, not the body: case two has no usage in its
    // body yet still reports 7/3.
    auto r = decode_cohere_response(parsed(c.body), reported_usage(7, 3), "req-model");
    ASSERT_TRUE(r) << c.body << ": " << r.error().to_string();
    // The whole body always lands under "cohere"; clearing it lets the rest be compared as text.
    EXPECT_EQ(r->extensions.at("cohere"), parsed(c.body)) << "the whole body is kept";
    r->extensions.clear();
    EXPECT_EQ(to_json_text(*r), c.expected) << c.body;
  }

  // Durations and reasoning tokens of the parse come through.
  ParsedUsage timed = reported_usage(1, 2);
  timed.duration_ms = 40;
  timed.reasoning_tokens = 5;
  auto r = decode_cohere_response(parsed(R"({"message":{}})"), timed, "m");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->usage.duration_ms, 40u);
  // A duration in the parsed usage makes its source origin, and a non-stream answer has no time to
  // first token.
  EXPECT_EQ(r->usage.duration_source, LatencySource::origin);
  EXPECT_EQ(r->usage.reasoning_tokens, 5u);
  EXPECT_FALSE(r->usage.time_to_first_token_ms);
}

// A missing message, a null message, a non-object message, a top-level array or a v1-shaped body
// all give the same Transport error.
TEST(CohereDecode, AnswerWithoutMessageIsTransport) {
  for (const char* body : {R"({})", R"({"message":null})", R"({"message":"hi"})", R"([{"message":{}}])",
                           R"({"id":"r","text":"v1 shape"})"}) {
    auto r = decode_cohere_response(parsed(body), ParsedUsage{}, "m");
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().is<ProviderError::Transport>());
    EXPECT_EQ(r.error().to_string(), "transport error: Cohere response has no message");
  }
}

// ---- Streams ------------------------------------------------------------------

std::vector<std::string> decode(std::deque<StreamItem> items, std::string model = "req-model") {
  // Feeds the items through in-memory chunks, decodes them as a Cohere stream for the given model
  // and drains the result into event strings; errors appear as "error: " lines.
  return drain(decode_cohere_stream(std::make_unique<MemoryChunks>(std::move(items)), std::move(model)));
}

// Cohere's framing: an "event:" line naming the type, then the data line.
std::string events(const std::vector<std::string>& payloads) {
  std::string out;
  for (const std::string& p : payloads) {
    // Finds the type by plain text search; 8 is the length of the literal "type":" that precedes
    // the value.
    auto type_at = p.find(R"("type":")");
    // A payload with no type gets the event name "other".
    std::string type = type_at == std::string::npos
                           ? "other"
                           : p.substr(type_at + 8, p.find('"', type_at + 8) - type_at - 8);
    out += "event: " + type + "\ndata: " + p + "\n\n";
  }
  return out;
}

// On message-start the decoder emits this: the id comes from the message, the model from the
// request.
const std::string kStart = R"({"event":"response_start","id":"msg-1","model":"req-model"})";
const std::string kMessageStart =
    R"({"id":"msg-1","type":"message-start","delta":{"message":{"role":"assistant","content":[],"tool_plan":"",)"
    R"("tool_calls":[],"citations":[]}}})";

// The text is spliced in raw, so callers can pass a JSON string or a non-string such as 7.
std::string content_delta(const std::string& text) {
  return R"({"type":"content-delta","index":0,"delta":{"message":{"content":{"text":)" + text + "}}}}";
}

TEST(CohereStream, EventSequences) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  // Case one: content-start with empty text emits nothing, an empty-string delta emits an empty
  // text_delta, and a numeric text emits nothing. A second message-start, content-end and the
  // missing end chunk emit nothing either, so there is no usage event.
  const std::vector<Case> cases = {
      {"text, then the finish; only the first message-start opens",
       events(
           {kMessageStart,
            R"({"type":"content-start","index":0,"delta":{"message":{"content":{"type":"text","text":""}}}})",
            content_delta(R"("Hé")"), content_delta(R"("")"), content_delta(R"(7)"), kMessageStart,
            content_delta(R"("llo")"), R"({"type":"content-end","index":0})",
            R"({"type":"message-end","delta":{"finish_reason":"COMPLETE","usage":{"billed_units":)"
            R"({"input_tokens":3,"output_tokens":9},"tokens":{"input_tokens":69,"output_tokens":9}}}})"}),
       {kStart, R"({"event":"text_delta","delta":"Hé"})", R"({"event":"text_delta","delta":""})",
        R"({"event":"text_delta","delta":"llo"})", R"({"event":"finish","reason":"stop"})"}},
      {"a tool call over several deltas, with its plan skipped",
       events(
           {kMessageStart, R"({"type":"tool-plan-delta","delta":{"message":{"tool_plan":"I will"}}})",
            R"({"type":"tool-call-start","index":0,"delta":{"message":{"tool_calls":{"id":"get_weather_1",)"
            R"("type":"function","function":{"name":"get_weather","arguments":""}}}}})",
            R"({"type":"tool-call-delta","index":0,"delta":{"message":{"tool_calls":{"function":)"
            R"({"arguments":"{\"loc"}}}}})",
            R"({"type":"tool-call-delta","index":0,"delta":{"message":{"tool_calls":{"function":)"
            R"({"arguments":""}}}}})",
            R"({"type":"tool-call-delta","index":0,"delta":{"message":{"tool_calls":{"function":)"
            R"({"arguments":"\":\"Oslo\"}"}}}}})",
            R"({"type":"tool-call-end","index":0})",
            R"({"type":"message-end","delta":{"finish_reason":"TOOL_CALL"}})"}),
       {kStart, R"({"event":"tool_call_start","index":0,"id":"get_weather_1","name":"get_weather"})",
        R"({"event":"tool_call_arguments_delta","index":0,"delta":"{\"loc"})",
        R"({"event":"tool_call_arguments_delta","index":0,"delta":"\":\"Oslo\"}"})",
        R"({"event":"tool_call_end","index":0})", R"({"event":"finish","reason":"tool_calls"})"}},
      {"a start without delta has empty id and name; an end never started is nothing; open calls stay open",
       events({R"({"type":"tool-call-start","index":3})", R"({"type":"tool-call-end","index":1})",
               R"({"type":"tool-call-start","index":-2,"delta":{"message":{"tool_calls":{"id":"x",)"
               R"("function":{"name":"f","arguments":"{\"a\":1}"}}}}})",
               R"({"type":"tool-call-end","index":0})", R"({"type":"tool-call-end","index":0})",
               R"({"type":"message-end","delta":{"finish_reason":"MAX_TOKENS"}})"}),
       {R"({"event":"tool_call_start","index":3,"id":"","name":""})",
        R"({"event":"tool_call_start","index":0,"id":"x","name":"f"})",
        // Arguments that arrive with the start are not lost.
        R"({"event":"tool_call_arguments_delta","index":0,"delta":"{\"a\":1}"})",
        R"({"event":"tool_call_end","index":0})", R"({"event":"finish","reason":"length"})"}},
      {"unknown types, missing types, unreadable lines and odd finishes",
       ": ping\nevent: message-start\ndata: {not json\ndata:\ndata: [DONE]\r\n\n"
       "data: {\"id\":7,\"type\":\"message-start\"}\r\n\r\n"
       "data: {\"type\":\"citation-start\",\"index\":0}\n\ndata: {\"type\":\"debug\"}\n\n"
       "data: {\"delta\":{\"message\":{\"content\":{\"text\":\"typeless\"}}}}\n\n"
       "data: {\"type\":\"message-end\",\"delta\":{}}\n\n"
       "data: {\"type\":\"message-end\",\"delta\":{\"finish_reason\":\"TIMEOUT\"}}\n\n",
       {R"({"event":"response_start","id":null,"model":"req-model"})",
        R"({"event":"finish","reason":"unknown"})"}},
      {"a last line without a line feed still counts",
       "data: " + kMessageStart + "\n\ndata: " + content_delta(R"("end")"),
       {kStart, R"({"event":"text_delta","delta":"end"})"}},
  };
  for (const auto& c : cases) {
    // Each case is decoded whole, cut at pairs of offsets, and byte by byte.
    EXPECT_EQ(decode(cut(c.text, {})), c.expected) << c.name;
    // However the bytes are cut (inside the prefix, inside a multi-byte
    // character, one byte at a time), the events are the same.
    for (std::size_t at = 1; at < c.text.size(); at += 5)
      ASSERT_EQ(decode(cut(c.text, {at / 3, at})), c.expected) << c.name << " cut at " << at / 3 << "," << at;
    ASSERT_EQ(decode(byte_by_byte(c.text)), c.expected) << c.name << " byte by byte";
  }
}

// Usage comes after finish and only from the first end chunk's sniffed usage (3/9, 12 ms, attempts
// 2). message-end's empty usage is ignored, and the second end chunk (100/100) emits nothing.
TEST(CohereStream, UsageComesOnceFromTheFinalChunk) {
  ParsedUsage sniffed = reported_usage(3, 9);
  sniffed.duration_ms = 12;
  std::deque<StreamItem> items;
  items.emplace_back(bytes_chunk(events({kMessageStart, content_delta(R"("a")")}), 2));
  items.emplace_back(
      bytes_chunk(events({R"({"type":"message-end","delta":{"finish_reason":"COMPLETE","usage":{}}})"}), 2));
  items.emplace_back(end_chunk(sniffed, 2));
  items.emplace_back(end_chunk(reported_usage(100, 100), 2));
  EXPECT_EQ(decode(std::move(items)),
            (std::vector<std::string>{
                kStart, R"({"event":"text_delta","delta":"a"})", R"({"event":"finish","reason":"stop"})",
                R"({"event":"usage","usage":{"tokens_in":3,"tokens_out":9,"cache_creation_tokens":0,)"
                R"("cache_read_tokens":0,"reasoning_included":true,"completeness":"final",)"
                R"("basis":"provider_reported","attempts":2,"outcome":"success","duration_ms":12,)"
                R"("duration_source":"origin"}})"}));

  // A stream without sniffed usage has no usage event.
  EXPECT_EQ(decode(cut(events({kMessageStart}), {})), std::vector<std::string>{kStart});
}

TEST(CohereStream, AFinishInFailureIsNoSuccess) {
  // Both failure finishes map to unknown; the usage event still carries the counts but with
  // outcome error.
  for (const char* reason : {"ERROR", "TIMEOUT"}) {
    std::deque<StreamItem> items;
    items.emplace_back(bytes_chunk(
        events({kMessageStart, content_delta(R"("a")"),
                std::string(R"({"type":"message-end","delta":{"finish_reason":")") + reason + R"("}})"})));
    items.emplace_back(end_chunk(reported_usage(3, 9)));
    std::vector<std::string> out = decode(std::move(items));
    ASSERT_EQ(out.size(), 4u) << reason;
    EXPECT_EQ(out[2], R"({"event":"finish","reason":"unknown"})") << reason;
    EXPECT_NE(out[3].find(R"("tokens_in":3,"tokens_out":9,)"), std::string::npos) << out[3];
    EXPECT_NE(out[3].find(R"("outcome":"error")"), std::string::npos) << reason << ": " << out[3];
  }
}

TEST(CohereStream, ErrorsEndTheStream) {
  struct Case {
    const char* name;
    std::string payload;
    std::string error;
  };
  // The message is looked up in order: error.message, then a top-level message, then the fallback
  // text. A string error is used directly, an error object on any event type counts, and an empty
  // message falls back.
  const std::vector<Case> cases = {
      {"an error event with an error object", R"({"type":"error","error":{"message":"model overloaded"}})",
       "model overloaded"},
      {"an error event with a top-level message", R"({"type":"error","message":"internal failure"})",
       "internal failure"},
      {"an error event with nothing to say", R"({"type":"error"})", "Cohere stream error"},
      {"any event holding an error object",
       R"({"type":"message-end","delta":{"finish_reason":"COMPLETE"},"error":{"message":"cut short"}})",
       "cut short"},
      {"an error string", R"({"error":"too many tokens"})", "too many tokens"},
      {"an error object without a message", R"({"error":{"code":500},"message":"outer"})", "outer"},
      {"an empty message falls back", R"({"type":"error","error":{"message":""}})", "Cohere stream error"},
  };
  for (const auto& c : cases) {
    // The error ends the stream: nothing after it is decoded, and the
    // sniffed usage of the final chunk is not reported as a success.
    std::deque<StreamItem> items;
    items.emplace_back(bytes_chunk(
        events({kMessageStart, content_delta(R"("a")"), c.payload, content_delta(R"("never")")})));
    // An end chunk after the error adds no usage event.
    items.emplace_back(end_chunk(reported_usage(1, 1)));
    EXPECT_EQ(decode(std::move(items)),
              (std::vector<std::string>{kStart, R"({"event":"text_delta","delta":"a"})",
                                        "error: transport error: " + c.error}))
        << c.name;
  }
  // A null error is no error.
  EXPECT_EQ(decode(cut(events({kMessageStart, R"({"type":"content-delta","error":null,"delta":{"message":)"
                                              R"({"content":{"text":"ok"}}}})"}),
                       {})),
            (std::vector<std::string>{kStart, R"({"event":"text_delta","delta":"ok"})"}));

  // A transport error is passed on and ends the stream.
  std::deque<StreamItem> items;
  items.emplace_back(bytes_chunk(events({kMessageStart})));
  // An error item from the chunk source is emitted as the error event, and later chunks are not
  // read.
  items.emplace_back(unexpected(ProviderError::transport("connection reset")));
  items.emplace_back(bytes_chunk(events({content_delta(R"("never")")})));
  EXPECT_EQ(decode(std::move(items)),
            (std::vector<std::string>{kStart, "error: transport error: connection reset"}));

  // 8 MiB of an unfinished line are still accepted; one byte more is not.
  std::string limit(kMaxPendingLine, 'x');
  // Exactly kMaxPendingLine bytes with no line feed decode to no events and no error.
  EXPECT_EQ(decode(cut(limit, {})), std::vector<std::string>{});
  std::deque<StreamItem> over;
  over.emplace_back(bytes_chunk(events({kMessageStart}) + limit));
  // This byte pushes the pending line past the limit, so the error follows the start event and the
  // later content delta is never decoded.
  over.emplace_back(bytes_chunk("y"));
  over.emplace_back(bytes_chunk(events({content_delta(R"("never")")})));
  EXPECT_EQ(
      decode(std::move(over)),
      (std::vector<std::string>{
          kStart, "error: transport error: upstream stream exceeded 8388608 bytes with no line boundary"}));
}

} // namespace
} // namespace korvel
