// The Chat Completions adapter's translations: request bodies, completion
// answers and event streams, and the Kimi K3 rule.
#include "core/chat/reader.h"
#include "core/chat/writer.h"
#include "core/json/json_doc.h"
#include "core/json/json_value.h"
#include "providers/decoding/line_splitter.h"
#include "providers/openai_compat/encoder.h"
#include "providers/openai_compat/family.h"
#include "providers/openai_compat/response_decoder.h"
#include "providers/openai_compat/stream_decoder.h"
#include "tests/cpp/support/contract_json.h"
#include "tests/cpp/support/memory_streams.h"
#include "tests/cpp/support/run_sync.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace korvel {
namespace {

using testing::bytes_chunk;
using testing::cut;
using testing::drain;
using testing::end_chunk;
using testing::MemoryChunks;
using testing::run_sync;
using testing::sse;

using testing::body_text;
using testing::parsed;
using testing::read_request;

// Usage as a parser reports it, reasoning included in the output count.
ParsedUsage reported_usage(std::uint64_t in, std::uint64_t out, std::uint64_t reasoning,
                           std::uint64_t duration_ms) {
  // The numbers set here are echoed unchanged by the decoders, as the expected usage JSON below
  // shows with "reasoning_included":true.
  ParsedUsage u;
  u.tokens_in = in;
  u.tokens_out = out;
  u.reasoning_tokens = reasoning;
  u.reasoning_included = true;
  u.duration_ms = duration_ms;
  return u;
}

// Each case pairs a request in the library's chat form with the exact wire body, whose keys come
// out sorted. Options under extensions.openai are merged into the body, but typed fields win. In
// the second case max_output_tokens 100 replaces max_tokens 5 and the request's model "m" replaces
// "other", while logprobs passes and the anthropic extension is dropped. An openai extension that
// is not an object, like [1], is ignored.
TEST(OpenAiEncode, RequestBodies) {
  // In the all-roles case an image_url string becomes an object with url and detail, where detail
  // is null when absent. A file part gets null file_data and file_id. Tool calls are nested as
  // function with name and arguments plus type "function", and their extensions are not sent. An
  // assistant message with only tool_calls gets no content key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})"},
      // Native options pass through; the request's own keys replace theirs.
      {R"({"model":"m","messages":[],"max_output_tokens":100,)"
       R"("extensions":{"openai":{"max_tokens":5,"logprobs":true,"model":"other"},"anthropic":{"x":1}}})",
       R"({"logprobs":true,"max_tokens":100,"messages":[],"model":"m"})"},
      {R"({"model":"m","messages":[],"extensions":{"openai":[1]}})", R"({"messages":[],"model":"m"})"},
      // Every role, every content part.
      {R"({"model":"m","messages":[
          {"role":"developer","content":"d","name":"dev"},
          {"role":"system","content":"s"},
          {"role":"user","name":"ann","content":[{"type":"text","text":"hi"},
             {"type":"image_url","image_url":"u","detail":"low"},{"type":"image_url","image_url":"v"},
             {"type":"input_audio","data":"QQ","format":"wav"},{"type":"file","filename":"a.pdf"}]},
          {"role":"assistant","tool_calls":[{"id":"c1","name":"f","arguments":"{}","extensions":{"k":1}}]},
          {"role":"assistant","content":"ok","name":"bot","refusal":"no"},
          {"role":"tool","content":"42","tool_call_id":"c1"},
          {"role":"function","content":"r","name":"f"}]})",
       R"({"messages":[{"content":"d","name":"dev","role":"developer"},{"content":"s","role":"system"},)"
       R"({"content":[{"text":"hi","type":"text"},{"image_url":{"detail":"low","url":"u"},"type":"image_url"},)"
       R"({"image_url":{"detail":null,"url":"v"},"type":"image_url"},)"
       R"({"input_audio":{"data":"QQ","format":"wav"},"type":"input_audio"},)"
       R"({"file":{"file_data":null,"file_id":null,"filename":"a.pdf"},"type":"file"}],"name":"ann","role":"user"},)"
       R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"}]},)"
       R"({"content":"ok","name":"bot","refusal":"no","role":"assistant"},)"
       R"({"content":"42","role":"tool","tool_call_id":"c1"},{"content":"r","name":"f","role":"function"}],)"
       R"("model":"m"})"},
      // Tools, choice and sampling options.
      {R"({"model":"m","messages":[],"tools":[{"name":"f","parameters":{"type":"object"}},)"
       R"({"name":"g","description":"d","parameters":null,"strict":true}],"tool_choice":{"name":"f"},)"
       R"("temperature":0.2,"seed":-7,"stop":[],"response_format":{"type":"json_object"},)"
       R"("reasoning_effort":"high","thinking":{"enabled":true,"budget_tokens":1024}})",
       R"({"messages":[],"model":"m","reasoning_effort":"high","response_format":{"type":"json_object"},)"
       R"("seed":-7,"stop":[],"temperature":0.2,"thinking":{"budget_tokens":1024,"type":"enabled"},)"
       R"("tool_choice":{"function":{"name":"f"},"type":"function"},)"
       R"("tools":[{"function":{"description":null,"name":"f","parameters":{"type":"object"},"strict":null},)"
       R"("type":"function"},{"function":{"description":"d","name":"g","parameters":null,"strict":true},)"
       R"("type":"function"}]})"},
      {R"({"model":"m","messages":[],"tool_choice":"required","thinking":{"enabled":false},"stop":["a"]})",
       R"({"messages":[],"model":"m","stop":["a"],"thinking":{"type":"disabled"},"tool_choice":"required"})"},
      {R"({"model":"m","messages":[],"tool_choice":"auto","metadata":{"session_id":"s"},)"
       R"("include_native_response":false})",
       R"({"messages":[],"model":"m","tool_choice":"auto"})"},
  };
  // The later cases show how tools are wrapped. A tool becomes a function-type object with null
  // description and strict when missing, and a tool_choice naming a tool becomes a function-type
  // choice. thinking.enabled maps to type "enabled" with its budget, or to "disabled" with none. A
  // negative seed and an empty stop list pass as given, a string tool_choice passes unchanged, and
  // metadata and include_native_response are never sent.
  for (const auto& [request, expected] : cases) {
    auto body = encode_openai_request(read_request(request));
    ASSERT_TRUE(body) << request << ": " << body.error().to_string();
    EXPECT_EQ(body_text(*body), expected) << request;
  }
}

TEST(OpenAiEncode, InvalidRequestIsRefused) {
  // A model of only spaces is refused as empty, so the model is trimmed before the check, and the
  // failure is an invalid request rather than a transport error.
  auto body = encode_openai_request(read_request(R"({"model":"  ","messages":[]})"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().to_string(), "invalid request: model must not be empty");
}

// apply_constraints works on the request in place. It either accepts, possibly rewriting
// temperature, or refuses with an invalid-request error.
TEST(OpenAiConstraints, KimiK3OnMoonshot) {
  struct Case {
    std::string slug;
    std::string request;
    std::optional<double> temperature;
    std::string error; // empty: accepted
  };
  const std::string kimi = R"({"model":"kimi-k3-preview","messages":[],"temperature":0.2)";
  // With the slug "moonshot" and a model starting "kimi-k3", temperature 0.2 becomes 1.0. The slug
  // and model are matched case-sensitively, as "Moonshot" and "Kimi-K3" leave 0.2. Only a string
  // reasoning_effort inside an object-valued extensions.openai is checked: "max" passes and
  // "medium" is refused. A number, a non-object extension and the typed field all pass. The
  // refused case still ends at 1.0, so the temperature is rewritten whether or not the effort is
  // refused. Slug "openai" changes nothing, and kimi-k2 without a temperature stays without one.
  const std::vector<Case> cases = {
      {"moonshot", kimi + "}", 1.0, ""},
      {"moonshot", kimi + R"(,"extensions":{"openai":{"reasoning_effort":"max"}}})", 1.0, ""},
      {"moonshot", kimi + R"(,"extensions":{"openai":{"reasoning_effort":"medium"}}})", 1.0,
       "invalid request: Kimi K3 reasoning_effort must be low, high, or max; got medium"},
      {"moonshot", kimi + R"(,"extensions":{"openai":{"reasoning_effort":5}}})", 1.0, ""},
      {"moonshot", kimi + R"(,"extensions":{"openai":"low"}})", 1.0, ""},
      // The typed field is not this rule's business.
      {"moonshot", kimi + R"(,"reasoning_effort":"medium"})", 1.0, ""},
      {"openai", kimi + R"(,"extensions":{"openai":{"reasoning_effort":"medium"}}})", 0.2, ""},
      {"Moonshot", kimi + "}", 0.2, ""},
      {"moonshot", R"({"model":"Kimi-K3","messages":[],"temperature":0.2})", 0.2, ""},
      {"moonshot", R"({"model":"kimi-k2","messages":[]})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ChatRequestV1 request = read_request(c.request);
    auto r = apply_constraints(c.slug, request);
    // The request is checked after the call, not before, because apply_constraints changes it in
    // place.
    EXPECT_EQ(r ? "" : r.error().to_string(), c.error) << c.slug << " " << c.request;
    EXPECT_EQ(request.temperature, c.temperature) << c.slug << " " << c.request;
  }
}

TEST(OpenAiDecode, CompletionAnswers) {
  // The token counts in the output come from this argument, not from the body's usage. In the
  // first case tokens_in is 10 although the body has no prompt_tokens.
  ParsedUsage usage = reported_usage(10, 5, 2, 40);
  struct Case {
    std::string body;
    std::string expected; // the response's JSON text without extensions
  };
  // From the body's usage details, audio_input_tokens 3 and rejected_prediction_tokens 4 are kept,
  // while the negative completion audio count does not appear. A tool call without a name is
  // dropped, and one without arguments keeps an empty string. In the later cases a non-string id
  // and content are dropped, a missing model becomes the request's, "eos" maps to "unknown", and a
  // null finish_reason leaves the key out.
  const std::vector<Case> cases = {
      {R"({"id":"c1","model":"gpt-x","choices":[{"message":{"content":"hi","refusal":"no","tool_calls":[)"
       R"({"id":"t1","function":{"name":"f","arguments":"{}"}},{"id":"t2","function":{"arguments":"{}"}},)"
       R"({"id":"t3","function":{"name":"g"}}]},"finish_reason":"tool_calls"}],)"
       R"("usage":{"prompt_tokens_details":{"audio_tokens":3},"completion_tokens_details":)"
       R"({"audio_tokens":-1,"reasoning_tokens":2,"accepted_prediction_tokens":1.0,"rejected_prediction_tokens":4}}})",
       R"({"schema_version":"1","id":"c1","model":"gpt-x","output":{"content":"hi","tool_calls":[)"
       R"({"id":"t1","name":"f","arguments":"{}"},{"id":"t3","name":"g","arguments":""}],"refusal":"no"},)"
       R"("finish_reason":"tool_calls","usage":{"tokens_in":10,"tokens_out":5,"cache_creation_tokens":0,)"
       R"("cache_read_tokens":0,"audio_input_tokens":3,"reasoning_tokens":2,"reasoning_included":true,)"
       R"("rejected_prediction_tokens":4,"completeness":"final","basis":"provider_reported","attempts":0,)"
       R"("duration_ms":40,"duration_source":"origin"}})"},
      // Odd shapes degrade to absent fields; the request's model fills in.
      {R"({"id":7,"choices":[{"message":{"content":null,"tool_calls":{}},"finish_reason":"eos"}]})",
       R"({"schema_version":"1","model":"req-model","output":{},"finish_reason":"unknown","usage":)"
       R"({"tokens_in":10,"tokens_out":5,"cache_creation_tokens":0,"cache_read_tokens":0,)"
       R"("reasoning_included":true,"completeness":"final","basis":"provider_reported","attempts":0,)"
       R"("duration_ms":40,"duration_source":"origin"}})"},
      {R"({"choices":[{"message":{"content":["a"]},"finish_reason":null}]})",
       R"({"schema_version":"1","model":"req-model","output":{},"usage":)"
       R"({"tokens_in":10,"tokens_out":5,"cache_creation_tokens":0,"cache_read_tokens":0,)"
       R"("reasoning_included":true,"completeness":"final","basis":"provider_reported","attempts":0,)"
       R"("duration_ms":40,"duration_source":"origin"}})"},
  };
  for (const auto& c : cases) {
    auto r = decode_openai_response(parsed(c.body), usage, "req-model");
    ASSERT_TRUE(r) << c.body << ": " << r.error().to_string();
    EXPECT_EQ(r->extensions.at("openai"), parsed(c.body)) << "the whole body is kept";
    // The whole raw body sits under extensions.openai, so it is cleared before the typed fields
    // are compared as JSON text.
    r->extensions.clear();
    EXPECT_EQ(to_json_text(*r), c.expected) << c.body;
  }
}

TEST(OpenAiDecode, AnswerWithoutMessageIsTransport) {
  // None of these bodies has an object at choices[0].message. A missing or empty choices, a string
  // message and a top-level array all fail the same way, as a transport error rather than an
  // invalid request.
  for (const char* body : {R"({})", R"({"choices":[]})", R"({"choices":[{"message":"hi"}]})", R"([1])"}) {
    auto r = decode_openai_response(parsed(body), ParsedUsage{}, "m");
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().to_string(), "transport error: OpenAI response has no choices[0].message");
  }
  // A pointer token is a member name for an object, as JSON pointers read.
  EXPECT_TRUE(decode_openai_response(parsed(R"({"choices":{"0":{"message":{}}}})"), ParsedUsage{}, "m"));
}

TEST(OpenAiDecode, ToolCalls) {
  // A tool call needs a string id and a string name, or it decodes to nullopt; a non-object value
  // like "call" does too. Arguments are kept only when they are a string, so an object argument
  // becomes "".
  const std::vector<std::pair<std::string, std::optional<ToolCallV1>>> cases = {
      {R"({"id":"a","function":{"name":"f","arguments":"{\"x\":1}"}})",
       ToolCallV1{"a", "f", R"({"x":1})", {}}},
      {R"({"id":"a","function":{"name":"f","arguments":{}}})", ToolCallV1{"a", "f", "", {}}},
      {R"({"id":"a","function":{"arguments":"{}"}})", std::nullopt},
      {R"({"id":1,"function":{"name":"f"}})", std::nullopt},
      {R"({"function":{"name":"f"}})", std::nullopt},
      {R"("call")", std::nullopt},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(decode_tool_call(parsed(value)), expected) << value;
}

// ---- Streams ------------------------------------------------------------------

std::vector<std::string> decode(std::deque<StreamItem> items, std::string model = "req-model") {
  // Queued items are fed to the stream decoder through MemoryChunks, and every output is drained
  // into a string. Events appear as JSON text and a stream error as "error: " followed by its
  // text. The model argument is what the start event falls back to when the stream names none.
  return drain(decode_openai_stream(std::make_unique<MemoryChunks>(std::move(items)), std::move(model)));
}

const std::string kStart = R"({"event":"response_start","id":"c1","model":"gpt-x"})";

TEST(OpenAiStream, EventSequences) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  // Each case appends a delta, the rest of the choice and the closing braces to this prefix to
  // build one chunk.
  const std::string head = R"({"id":"c1","model":"gpt-x","choices":[{"delta":)";
  // Argument deltas for the same index are passed on one by one, and open calls end before the
  // finish event. They close in ascending index order, 0 before 2, whatever order they started in.
  // Index -3 is reported as 0 and 4294967301 as 5, which is 4294967301 minus 2^32. Empty strings
  // still emit deltas, within one delta text comes before reasoning and refusal, and a string
  // reasoning_content wins over reasoning while a null one hides it.
  const std::vector<Case> cases = {
      {"tool call over two deltas ends before the finish",
       sse({head +
                R"({"tool_calls":[{"index":0,"id":"t1","function":{"name":"f","arguments":"{\"a\""}}]}}]})",
            head + R"({"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})",
            head + R"({},"finish_reason":"tool_calls"}]})", "[DONE]"}),
       {kStart, R"({"event":"tool_call_start","index":0,"id":"t1","name":"f"})",
        R"({"event":"tool_call_arguments_delta","index":0,"delta":"{\"a\""})",
        R"({"event":"tool_call_arguments_delta","index":0,"delta":":1}"})",
        R"({"event":"tool_call_end","index":0})", R"({"event":"finish","reason":"tool_calls"})"}},
      {"open calls close in index order",
       sse({head + R"({"tool_calls":[{"index":2,"id":"b","function":{"name":"g"}}]}}]})",
            head + R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":""}}]}}]})",
            head + R"({},"finish_reason":"stop"}]})"}),
       {kStart, R"({"event":"tool_call_start","index":2,"id":"b","name":"g"})",
        R"({"event":"tool_call_start","index":0,"id":"a","name":"f"})",
        R"({"event":"tool_call_end","index":0})", R"({"event":"tool_call_end","index":2})",
        R"({"event":"finish","reason":"stop"})"}},
      {"a call without id or name never starts; its arguments still pass",
       sse({head + R"({"tool_calls":[{"index":-3,"function":{"name":"f","arguments":"x"}},)"
                   R"({"index":4294967301,"id":"i","function":{"arguments":"y"}}]}}]})",
            head + R"({},"finish_reason":"length"}]})"}),
       {kStart, R"({"event":"tool_call_arguments_delta","index":0,"delta":"x"})",
        R"({"event":"tool_call_arguments_delta","index":5,"delta":"y"})",
        R"({"event":"finish","reason":"length"})"}},
      {"empty strings are deltas; null reasoning_content hides reasoning",
       sse({head + R"({"content":"","refusal":"","reasoning":"r0"}}]})",
            head + R"({"reasoning_content":null,"reasoning":"hidden"}}]})",
            head + R"({"reasoning_content":"r1","reasoning":"hidden"}}]})",
            head + R"({"content":7,"refusal":null}}]})"}),
       {kStart, R"({"event":"text_delta","delta":""})", R"({"event":"reasoning_delta","delta":"r0"})",
        R"({"event":"refusal_delta","delta":""})", R"({"event":"reasoning_delta","delta":"r1"})"}},
      {"start falls back to the request's model; other lines are skipped",
       ": keep-alive\nevent: message\ndata: {not json\ndata:\ndata: [DONE]\r\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"},\"finish_reason\":\"weird\"}]}\r\n\r\n",
       {R"({"event":"response_start","id":null,"model":"req-model"})",
        R"({"event":"text_delta","delta":"hi"})", R"({"event":"finish","reason":"unknown"})"}},
      {"a usage object in the stream, and null usage giving none",
       sse({head + R"({"content":"a"}}],"usage":null})",
            R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,)"
            R"("completion_tokens_details":{"reasoning_tokens":1}}})"}),
       {kStart, R"({"event":"text_delta","delta":"a"})",
        R"({"event":"usage","usage":{"tokens_in":3,"tokens_out":4,"cache_creation_tokens":0,"cache_read_tokens":0,)"
        R"("reasoning_tokens":1,"reasoning_included":true,"completeness":"final","basis":"provider_reported",)"
        R"("attempts":1,"outcome":"success"}})"}},
      {"a last line without a line feed still counts, and no finish is invented",
       "data: " + head + R"({"tool_calls":[{"index":0,"id":"t","function":{"name":"f"}}]}}]})",
       {kStart, R"({"event":"tool_call_start","index":0,"id":"t","name":"f"})"}},
  };
  // Comments, event lines, bad JSON, empty data and [DONE] are skipped, and decoding goes on after
  // [DONE] with CRLF endings accepted. A null usage emits nothing. Each text is decoded whole,
  // then cut at two points, at/2 and at, stepping at by 7, and every cut must give the same
  // events. This shows that line splitting does not depend on chunk boundaries.
  for (const auto& c : cases) {
    EXPECT_EQ(decode(cut(c.text, {})), c.expected) << c.name;
    // However the bytes are cut, the events are the same.
    for (std::size_t at = 1; at < c.text.size(); at += 7)
      ASSERT_EQ(decode(cut(c.text, {at / 2, at})), c.expected) << c.name << " cut at " << at / 2 << "," << at;
  }
}

TEST(OpenAiStream, SniffedUsageOnTheFinalChunk) {
  // The stream's own usage is null, so the usage copy delivered with the end chunk becomes the
  // usage event. It keeps that chunk's attempts of 2 and its duration of 12.
  ParsedUsage sniffed = reported_usage(5, 6, 2, 12);
  std::deque<StreamItem> items;
  items.emplace_back(bytes_chunk(sse({R"({"id":"c1","model":"gpt-x","choices":[],"usage":null})"}), 2));
  items.emplace_back(end_chunk(sniffed, 2));
  EXPECT_EQ(
      decode(std::move(items)),
      (std::vector<std::string>{
          kStart,
          R"({"event":"usage","usage":{"tokens_in":5,"tokens_out":6,"cache_creation_tokens":0,)"
          R"("cache_read_tokens":0,"reasoning_tokens":2,"reasoning_included":true,"completeness":"final",)"
          R"("basis":"provider_reported","attempts":2,"outcome":"success","duration_ms":12,)"
          R"("duration_source":"origin"}})"}));

  // Once the events carried usage, the sniffed copy adds nothing.
  std::deque<StreamItem> again;
  // This time the stream's own usage already came with tokens_in 1, so the end chunk's copy with 5
  // adds no third event.
  again.emplace_back(bytes_chunk(sse({R"({"id":"c1","model":"gpt-x","usage":{"prompt_tokens":1}})"})));
  again.emplace_back(end_chunk(sniffed));
  auto events = decode(std::move(again));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].find(R"("tokens_in":1,)"), std::string::npos) << events[1];
}

TEST(OpenAiStream, LastLineKeepsTheAttemptsOfItsStream) {
  // A retried stream whose usage line lacks its line feed: the transport's
  // sniffed copy comes with the final chunk, the line's own event after it,
  // and both carry the stream's attempts.
  std::deque<StreamItem> items;
  // Both chunks carry attempts 3. The unterminated data line is decoded only after the end chunk,
  // so three events appear, and the end chunk's copy is not suppressed because the line's usage
  // arrives after it.
  items.emplace_back(bytes_chunk(
      sse({R"({"id":"c1","model":"gpt-x","choices":[]})"}) + R"(data: {"usage":{"prompt_tokens":2}})", 3));
  items.emplace_back(end_chunk(reported_usage(2, 0, 0, 0), 3));
  auto events = decode(std::move(items));
  ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], kStart);
  for (std::size_t i : {1, 2}) {
    EXPECT_NE(events[i].find(R"("tokens_in":2,)"), std::string::npos) << events[i];
    EXPECT_NE(events[i].find(R"("attempts":3,)"), std::string::npos) << events[i];
  }
}

TEST(OpenAiStream, ErrorsEndTheStream) {
  // After an error item no more events are produced, so the later content chunk never appears.
  std::deque<StreamItem> items;
  items.emplace_back(bytes_chunk(sse({R"({"id":"c1","model":"gpt-x"})"})));
  items.emplace_back(unexpected(ProviderError::transport("connection reset")));
  items.emplace_back(bytes_chunk(sse({R"({"choices":[{"delta":{"content":"never"}}]})"})));
  EXPECT_EQ(decode(std::move(items)),
            (std::vector<std::string>{kStart, "error: transport error: connection reset"}));

  // 8 MiB of an unfinished line are still accepted; one byte more is not.
  std::string limit(kMaxPendingLine, 'x');
  EXPECT_EQ(decode(cut(limit, {})), std::vector<std::string>{});
  std::deque<StreamItem> over;
  over.emplace_back(bytes_chunk(sse({R"({"id":"c1","model":"gpt-x"})"}) + limit));
  over.emplace_back(bytes_chunk("y"));
  over.emplace_back(bytes_chunk(sse({R"({"choices":[{"delta":{"content":"never"}}]})"})));
  EXPECT_EQ(
      decode(std::move(over)),
      (std::vector<std::string>{
          kStart, "error: transport error: upstream stream exceeded 8388608 bytes with no line boundary"}));
}

} // namespace
} // namespace korvel
