// The Gemini adapter's translations: request bodies, generateContent
// answers and streamGenerateContent event streams.
#include "core/chat/reader.h"
#include "core/chat/writer.h"
#include "core/json/json_doc.h"
#include "core/json/json_value.h"
#include "providers/decoding/line_splitter.h"
#include "providers/gemini/encoder.h"
#include "providers/gemini/response_decoder.h"
#include "providers/gemini/stream_decoder.h"
#include "tests/cpp/support/contract_json.h"
#include "tests/cpp/support/memory_streams.h"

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
using testing::sse;

using testing::body_text;
using testing::parsed;
using testing::read_request;

// Usage as the Gemini parser reports it: reasoning counted apart from the output.
ParsedUsage gemini_usage(std::uint64_t in, std::uint64_t out, std::uint64_t reasoning) {
  // Fills only the counts and the flag; cache counts and duration keep their defaults, which the
  // expected texts show as zeros or leave out.
  ParsedUsage u;
  u.tokens_in = in;
  u.tokens_out = out;
  u.reasoning_tokens = reasoning;
  u.reasoning_included = false;
  return u;
}

// Each case encodes a chat request and compares the body text; object keys come out sorted, as in
// functionCall's args, id, name.
TEST(GeminiEncode, RequestBodies) {
  // Beyond the noted cases: a user's name is dropped; no messages still give "contents":[]; image
  // data URLs split into mimeType and base64 data while other URLs become fileData; input_audio's
  // format makes audio/wav; file parts keep only file_id; developer text joins the system
  // instruction; call arguments are parsed from their JSON text and call extensions dropped; tool
  // results sit under response.output; disabled thinking sends budget 0; tool_choice none, auto
  // and required map to NONE, AUTO and ANY, a named choice to ANY with allowedFunctionNames.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"model":"m","messages":[{"role":"user","content":"hi","name":"ann"}]})",
       R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}]})"},
      {R"({"model":"m","messages":[]})", R"({"contents":[]})"},
      // System text apart, in order; every part kind; the assistant as "model"
      // with text, refusal and calls in that order; tool results as separate
      // user turns naming the function of the call they answer.
      {R"({"model":"m","messages":[
          {"role":"system","content":"be brief"},
          {"role":"user","content":[{"type":"text","text":"look"},
             {"type":"image_url","image_url":"data:image/png;base64,iVBO","detail":"high"},
             {"type":"image_url","image_url":"gs://bucket/cat.png"},
             {"type":"input_audio","data":"UklG","format":"wav"},
             {"type":"file","file_id":"files/abc","filename":"a.pdf","file_data":"x"},
             {"type":"text","text":""}]},
          {"role":"developer","content":[{"type":"text","text":"dev"}]},
          {"role":"assistant","content":"calling","refusal":"not that","name":"bot","tool_calls":[
             {"id":"c1","name":"get","arguments":"{\"city\":\"Oslo\",\"n\":[1,2.5]}"},
             {"id":"c2","name":"put","arguments":" [true] ","extensions":{"k":1}}]},
          {"role":"tool","tool_call_id":"c1","content":"sunny"},
          {"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"ok"},{"type":"file"}]},
          {"role":"assistant","tool_calls":[]}]})",
       R"({"contents":[{"parts":[{"text":"look"},{"inlineData":{"data":"iVBO","mimeType":"image/png"}},)"
       R"({"fileData":{"fileUri":"gs://bucket/cat.png"}},{"inlineData":{"data":"UklG","mimeType":"audio/wav"}},)"
       R"({"fileData":{"fileUri":"files/abc"}},{"text":""}],"role":"user"},)"
       R"({"parts":[{"text":"calling"},{"text":"not that"},)"
       R"({"functionCall":{"args":{"city":"Oslo","n":[1,2.5]},"id":"c1","name":"get"}},)"
       R"({"functionCall":{"args":[true],"id":"c2","name":"put"}}],"role":"model"},)"
       R"({"parts":[{"functionResponse":{"id":"c1","name":"get","response":{"output":"sunny"}}}],"role":"user"},)"
       R"({"parts":[{"functionResponse":{"id":"c2","name":"put","response":{"output":)"
       R"([{"text":"ok","type":"text"},{"type":"file"}]}}}],"role":"user"},)"
       R"({"parts":[],"role":"model"}],)"
       R"("systemInstruction":{"parts":[{"text":"be brief"},{"text":"dev"}]}})"},
      // The later of two calls sharing an id names the result, wherever it stands.
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","name":"old","arguments":"1"}]},)"
       R"({"role":"tool","tool_call_id":"c","content":"r"},)"
       R"({"role":"assistant","tool_calls":[{"id":"c","name":"new","arguments":"2"}]}]})",
       R"({"contents":[{"parts":[{"functionCall":{"args":1,"id":"c","name":"old"}}],"role":"model"},)"
       R"({"parts":[{"functionResponse":{"id":"c","name":"new","response":{"output":"r"}}}],"role":"user"},)"
       R"({"parts":[{"functionCall":{"args":2,"id":"c","name":"new"}}],"role":"model"}]})"},
      // Extension keys pass through; the request's own keys replace theirs;
      // generation settings merge into the extension's own.
      {R"({"model":"m","messages":[],"temperature":0.2,"extensions":{"gemini":{"generationConfig":{"topK":3,)"
       R"("temperature":1.0},"safetySettings":[{"category":"x"}],"contents":"lost",)"
       R"("systemInstruction":{"parts":[{"text":"ext"}]}},"openai":{"seed":1}}})",
       R"({"contents":[],"generationConfig":{"temperature":0.2,"topK":3},"safetySettings":[{"category":"x"}],)"
       R"("systemInstruction":{"parts":[{"text":"ext"}]}})"},
      // A system message replaces the extension's instruction; an empty
      // extension config disappears; a non-object one is dropped.
      {R"({"model":"m","messages":[{"role":"system","content":"s"}],)"
       R"("extensions":{"gemini":{"generationConfig":{},"systemInstruction":"ext"}}})",
       R"({"contents":[],"systemInstruction":{"parts":[{"text":"s"}]}})"},
      {R"({"model":"m","messages":[],"max_output_tokens":64,"extensions":{"gemini":{"generationConfig":5}}})",
       R"({"contents":[],"generationConfig":{"maxOutputTokens":64}})"},
      {R"({"model":"m","messages":[],"extensions":{"gemini":[1]}})", R"({"contents":[]})"},
      // Tools with every choice; the tools stay whatever the mode.
      {R"({"model":"m","messages":[],"tools":[{"name":"f","parameters":{"type":"object"}},)"
       R"({"name":"g","description":"d","parameters":null,"strict":true}],"tool_choice":"none"})",
       R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":"NONE"}},"tools":[{"functionDeclarations":[)"
       R"({"name":"f","parameters":{"type":"object"}},{"description":"d","name":"g","parameters":null,"strict":true}]}]})"},
      {R"({"model":"m","messages":[],"tool_choice":"auto"})",
       R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":"AUTO"}}})"},
      {R"({"model":"m","messages":[],"tool_choice":"required"})",
       R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":"ANY"}}})"},
      {R"({"model":"m","messages":[],"tool_choice":{"name":"f"}})",
       R"({"contents":[],"toolConfig":{"functionCallingConfig":{"allowedFunctionNames":["f"],"mode":"ANY"}}})"},
      // Thinking, stop sequences; what Gemini has no key for is not sent.
      {R"({"model":"m","messages":[],"thinking":{"enabled":true,"budget_tokens":1024},"stop":["a","b"],)"
       R"("seed":7,"response_format":{"type":"json_object"},"reasoning_effort":"high",)"
       R"("metadata":{"session_id":"s"},"include_native_response":false})",
       R"({"contents":[],"generationConfig":{"stopSequences":["a","b"],"thinkingConfig":{"thinkingBudget":1024}}})"},
      {R"({"model":"m","messages":[],"thinking":{"enabled":true},"stop":[]})",
       R"({"contents":[],"generationConfig":{"stopSequences":[],"thinkingConfig":{}}})"},
      {R"({"model":"m","messages":[],"thinking":{"enabled":false,"budget_tokens":9}})",
       R"({"contents":[],"generationConfig":{"thinkingConfig":{"thinkingBudget":0}}})"},
  };
  // A failure prints the request with the encoder's error text.
  for (const auto& [request, expected] : cases) {
    auto body = encode_gemini_request(read_request(request));
    ASSERT_TRUE(body) << request << ": " << body.error().to_string();
    EXPECT_EQ(body_text(*body), expected) << request;
  }
}

// Requests the encoder refuses before anything goes out; each error is an invalid request with its
// own message.
TEST(GeminiEncode, RefusedBeforeSending) {
  // One call with id c1, so a tool result naming call_9 refers to an id never issued.
  const std::string call = R"({"role":"assistant","tool_calls":[{"id":"c1","name":"f","arguments":"{}"}]})";
  // A data URL with no ;base64 marker is refused even inside a system message, and file content
  // without a file id is refused for user and assistant alike.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"model":" ","messages":[]})", "model must not be empty"},
      {R"({"model":"m","messages":[{"role":"function","name":"f","content":"r"}]})",
       "Gemini does not support legacy function-role messages; use tool"},
      {R"({"model":"m","messages":[)" + call + R"(,{"role":"tool","tool_call_id":"call_9","content":"r"}]})",
       "Gemini tool result references unknown tool call id call_9"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"file","file_data":"QQ"}]}]})",
       "Gemini file content requires file_id/file URI"},
      {R"({"model":"m","messages":[{"role":"system","content":[{"type":"image_url","image_url":"data:image/png,AA"}]}]})",
       "invalid base64 image data URL"},
      {R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"file"}]}]})",
       "Gemini file content requires file_id/file URI"},
  };
  for (const auto& [request, message] : cases) {
    auto body = encode_gemini_request(read_request(request));
    ASSERT_FALSE(body) << request;
    EXPECT_EQ(body.error().to_string(), "invalid request: " + message) << request;
  }
  // Arguments that are not JSON name the call and the parser's complaint.
  for (const char* arguments : {"", "{\\\"a\\\":", "not json", "{} {}"}) {
    // The arguments are pasted into JSON source, so the escaped one arrives as the text {"a": and
    // is unfinished; the others are empty, not JSON, and two values in a row.
    std::string request =
        R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c7","name":"f","arguments":")" +
        std::string(arguments) + R"("}]}]})";
    auto body = encode_gemini_request(read_request(request));
    ASSERT_FALSE(body) << request;
    const std::string prefix = "invalid request: tool call c7 arguments are not valid JSON: ";
    // The message starts with a fixed prefix naming the call id c7, and the next check requires
    // the parser's own text after it.
    EXPECT_EQ(body.error().to_string().rfind(prefix, 0), 0u) << body.error().to_string();
    EXPECT_GT(body.error().to_string().size(), prefix.size());
  }
}

TEST(GeminiDecode, Answers) {
  // The usage every case shares: gemini_usage(10, 5, 2) gives 10 in, 5 out and 2 reasoning tokens
  // kept apart, marked final with attempts 0.
  const std::string usage_text =
      R"("usage":{"tokens_in":10,"tokens_out":5,"cache_creation_tokens":0,"cache_read_tokens":0,)"
      R"("reasoning_tokens":2,"reasoning_included":false,"completeness":"final","basis":"provider_reported",)"
      R"("attempts":0})";
  struct Case {
    std::string body;
    std::string expected; // the response's JSON text without the native body
  };
  // In the first answer, the thought parts "plan " and "more" join into extensions.reasoning as
  // "plan more", the text parts join into "Hello world", the call in part 2 gets gemini_call_2, a
  // call without args gives "null", args keys are sorted, and the second candidate is ignored;
  // without responseId the id is left out and the model falls back to req-model.
  const std::vector<Case> cases = {
      // Thoughts apart from the answer; a part may hold text and a call; ids
      // minted from the part's position when Gemini gives none.
      {R"({"responseId":"r1","modelVersion":"gemini-2.5","candidates":[{"content":{"role":"model","parts":[)"
       R"({"text":"plan ","thought":true},{"text":"Hello"},)"
       R"({"text":" world","functionCall":{"name":"get","args":{"n":[1,2.5],"city":"Oslo"}}},)"
       R"({"functionCall":{"id":"own","name":"put"}},{"thought":true,"text":"more"}]},"finishReason":"STOP"},)"
       R"({"content":{"parts":[{"text":"second candidate"}]}}]})",
       R"({"schema_version":"1","id":"r1","model":"gemini-2.5","output":{"content":"Hello world","tool_calls":[)"
       R"({"id":"gemini_call_2","name":"get","arguments":"{\"city\":\"Oslo\",\"n\":[1,2.5]}"},)"
       R"({"id":"own","name":"put","arguments":"null"}]},"finish_reason":"stop",)" +
           usage_text + R"(,"extensions":{"reasoning":"plan more"}})"},
      {R"({"candidates":[{"content":{"parts":[{"text":"Let me check."},{"functionCall":{"name":"f","args":{}}}]},)"
       R"("finishReason":"STOP"}]})",
       R"({"schema_version":"1","model":"req-model","output":{"content":"Let me check.","tool_calls":[)"
       R"({"id":"gemini_call_1","name":"f","arguments":"{}"}]},"finish_reason":"stop",)" +
           usage_text + "}"},
      // Odd shapes degrade: a thought flag that is not true, a text that is
      // not a string, a call without a usable name, id or args.
      {R"({"responseId":5,"modelVersion":null,"candidates":[{"content":{"parts":[{"text":"a","thought":"true"},)"
       R"({"text":7},"raw",{"functionCall":null},{"functionCall":{"id":3,"name":["f"],"args":"x"}}]},)"
       R"("finishReason":"OTHER"}]})",
       R"({"schema_version":"1","model":"req-model","output":{"content":"a","tool_calls":[)"
       R"({"id":"gemini_call_3","name":"","arguments":"null"},{"id":"gemini_call_4","name":"","arguments":"\"x\""}]},)"
       R"("finish_reason":"unknown",)" +
           usage_text + "}"},
      {R"({"candidates":[{"content":{"parts":[]},"finishReason":"stop"}]})",
       R"({"schema_version":"1","model":"req-model","output":{},"finish_reason":"unknown",)" + usage_text +
           "}"},
      {R"({"candidates":[{"content":{"parts":[{"text":""}]},"finishReason":7}]})",
       R"({"schema_version":"1","model":"req-model","output":{},)" + usage_text + "}"},
  };
  // In the odd shapes, a numeric responseId and a null modelVersion fall back like absent ones;
  // "true" as a string is no thought flag, so "a" stays text; text 7 and "raw" add nothing; a null
  // functionCall still yields gemini_call_3 with an empty name, and numeric id 3 gives way to
  // gemini_call_4. OTHER and lowercase "stop" give unknown; an empty text leaves content out, a
  // numeric finishReason leaves finish_reason out.
  for (const auto& c : cases) {
    auto r = decode_gemini_response(parsed(c.body), gemini_usage(10, 5, 2), "req-model");
    ASSERT_TRUE(r) << c.body << ": " << r.error().to_string();
    EXPECT_EQ(r->extensions.at("gemini"), parsed(c.body)) << "the whole body is kept";
    // With the native copy erased, the rest can be compared as text.
    r->extensions.erase("gemini");
    EXPECT_EQ(to_json_text(*r), c.expected) << c.body;
  }
}

// Matching is exact and case-sensitive, so "Safety" falls to unknown like MALFORMED_FUNCTION_CALL
// and the empty string; RECITATION and the block reasons count as content_filter.
TEST(GeminiDecode, FinishReasonsAndUsage) {
  const std::vector<std::pair<std::string, FinishReasonV1>> reasons = {
      {"STOP", FinishReasonV1::stop},
      {"MAX_TOKENS", FinishReasonV1::length},
      {"SAFETY", FinishReasonV1::content_filter},
      {"RECITATION", FinishReasonV1::content_filter},
      {"BLOCKLIST", FinishReasonV1::content_filter},
      {"PROHIBITED_CONTENT", FinishReasonV1::content_filter},
      {"Safety", FinishReasonV1::unknown},
      {"MALFORMED_FUNCTION_CALL", FinishReasonV1::unknown},
      {"", FinishReasonV1::unknown},
  };
  for (const auto& [reason, expected] : reasons)
    EXPECT_EQ(gemini_finish_reason(reason), expected) << reason;

  // No reasoning: the count is left out; the origin's duration is kept.
  ParsedUsage usage = gemini_usage(3, 4, 0);
  usage.cache_read_tokens = 2;
  usage.duration_ms = 40;
  // An empty parts array is accepted where a missing one is not, as the next test shows.
  auto r = decode_gemini_response(parsed(R"({"candidates":[{"content":{"parts":[]}}]})"), usage, "m");
  ASSERT_TRUE(r);
  EXPECT_EQ(to_json_text(r->usage),
            R"({"tokens_in":3,"tokens_out":4,"cache_creation_tokens":0,"cache_read_tokens":2,)"
            R"("reasoning_included":false,"completeness":"final","basis":"provider_reported","attempts":0,)"
            R"("duration_ms":40,"duration_source":"origin"})");
}

// The two messages split on whether a first candidate exists: an empty object, an empty list, a
// blocked prompt and an array body have none; a candidate that is null, lacks content, or holds
// parts as an object has no parts.
TEST(GeminiDecode, AnswerWithoutPartsIsTransport) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "Gemini response has no candidate"},
      {R"({"candidates":[]})", "Gemini response has no candidate"},
      {R"({"promptFeedback":{"blockReason":"SAFETY"}})", "Gemini response has no candidate"},
      {R"([1])", "Gemini response has no candidate"},
      {R"({"candidates":[{"finishReason":"SAFETY"}]})", "Gemini candidate has no parts"},
      {R"({"candidates":[{"content":{"parts":{}}}]})", "Gemini candidate has no parts"},
      {R"({"candidates":[null]})", "Gemini candidate has no parts"},
  };
  for (const auto& [body, message] : cases) {
    // Empty usage is enough, since these bodies fail before usage matters.
    auto r = decode_gemini_response(parsed(body), ParsedUsage{}, "m");
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().to_string(), "transport error: " + message) << body;
  }
}

// ---- Streams ------------------------------------------------------------------

std::vector<std::string> decode(std::deque<StreamItem> items, std::string model = "req-model") {
  // Decodes the chunks with req-model as the fallback model and returns each event's text.
  return drain(decode_gemini_stream(std::make_unique<MemoryChunks>(std::move(items)), std::move(model)));
}

// The start when the first event names responseId r1 and modelVersion gemini-x.
const std::string kStart = R"({"event":"response_start","id":"r1","model":"gemini-x"})";
// When the first event names neither, the id is null and the model is the one requested.
const std::string kAnonymousStart = R"({"event":"response_start","id":null,"model":"req-model"})";

// The text is pasted raw, so it must already be JSON-escaped.
std::string text_delta(const std::string& t) { return R"({"event":"text_delta","delta":")" + t + R"("})"; }
std::string finish(const std::string& r) { return R"({"event":"finish","reason":")" + r + R"("})"; }
// A call's three events in order; the arguments text is pasted raw, so its quotes must come
// escaped, as in the cases below.
std::vector<std::string> call(std::uint32_t index, const std::string& id, const std::string& name,
                              const std::string& arguments) {
  std::string i = std::to_string(index);
  return {R"({"event":"tool_call_start","index":)" + i + R"(,"id":")" + id + R"(","name":")" + name + R"("})",
          R"({"event":"tool_call_arguments_delta","index":)" + i + R"(,"delta":")" + arguments + R"("})",
          R"({"event":"tool_call_end","index":)" + i + "}"};
}
// Flattens groups of expected events, keeping their order.
std::vector<std::string> concat(std::vector<std::vector<std::string>> pieces) {
  std::vector<std::string> out;
  for (auto& p : pieces)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each case is decoded whole, cut at many points, and byte by byte, and must give the same events
// every time.
TEST(GeminiStream, EventSequences) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  // In the first case the thought part becomes a reasoning_delta; the call sits at part 1 of the
  // second event, giving index 1 and gemini_call_1 with args keys sorted to a, b; the third
  // event's call at part 0 keeps its id c9; STOP appears only after the last event. The second
  // shows a usage-only event adding nothing. In the third, comment and event lines, bad JSON and
  // an empty data line are skipped, CR LF ends a line, [DONE] adds nothing, and lowercase "stop"
  // gives unknown.
  const std::vector<Case> cases = {
      {"thoughts, text, calls with minted and given ids, the finish held to the end",
       sse({R"({"responseId":"r1","modelVersion":"gemini-x","candidates":[{"content":{"role":"model","parts":[)"
            R"({"text":"think","thought":true},{"text":"Hel"}]}}]})",
            R"({"candidates":[{"content":{"parts":[{"text":"lo"},)"
            R"({"functionCall":{"name":"get","args":{"b":1,"a":[true,null,1.5]}}}]},"finishReason":"STOP"}]})",
            R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"c9","name":"put"}}]}}]})"}),
       concat(
           {{kStart, R"({"event":"reasoning_delta","delta":"think"})", text_delta("Hel"), text_delta("lo")},
            call(1, "gemini_call_1", "get", R"({\"a\":[true,null,1.5],\"b\":1})"),
            call(0, "c9", "put", "null"),
            {finish("stop")}})},
      {"each event counts its own parts: two first-part calls are both index 0; the latest finish wins",
       sse({R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{}}}]},)"
            R"("finishReason":"MAX_TOKENS"}]})",
            R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"g","args":{}}}]},)"
            R"("finishReason":"SAFETY"}]})",
            R"({"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4}})"}),
       concat({{kAnonymousStart},
               call(0, "gemini_call_0", "f", "{}"),
               call(0, "gemini_call_0", "g", "{}"),
               {finish("content_filter")}})},
      {"odd shapes give nothing beyond the start; other lines are skipped",
       ": ping\nevent: message\ndata: {not json\ndata:\n"
       "data: "
       "{\"modelVersion\":7,\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"\",\"thought\":\"true\"},"
       "{\"text\":7},{\"thought\":true},5]},\"finishReason\":\"stop\"}]}\r\n\r\n"
       "data: {\"candidates\":[{\"content\":{\"parts\":{}},\"finishReason\":5}]}\n\n"
       "data: {\"candidates\":[]}\n\ndata: {\"promptFeedback\":{}}\n\ndata: [DONE]\n\n",
       {kAnonymousStart, text_delta(""), finish("unknown")}},
      {"a last line without a line feed still counts; no finish without a finish reason",
       R"(data: {"responseId":"r1","modelVersion":"gemini-x","candidates":[{"content":{"parts":[{"text":"hi"}]}}]})",
       {kStart, text_delta("hi")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(cut(c.text, {})), c.expected) << c.name;
    // However the bytes are cut, the events are the same.
    for (std::size_t at = 1; at < c.text.size(); at += 5)
      ASSERT_EQ(decode(cut(c.text, {at / 3, at})), c.expected) << c.name << " cut at " << at / 3 << "," << at;
    // Every chunk holds a single byte, so each data line and each line feed arrives split.
    EXPECT_EQ(decode(testing::byte_by_byte(c.text)), c.expected) << c.name << " byte by byte";
  }
}

// A bytes chunk that also carries the transport's running usage, with attempts 2 unless given.
StreamChunk running(std::string bytes, std::optional<ParsedUsage> so_far, std::uint32_t attempts = 2) {
  StreamChunk c = bytes_chunk(std::move(bytes), attempts);
  c.usage_so_far = so_far;
  return c;
}

// counts and tail are raw JSON members pasted in, so they must follow the decoder's key order.
std::string usage_event(const std::string& counts, const std::string& completeness, const std::string& tail) {
  return R"({"event":"usage","usage":{)" + counts + R"(,"completeness":")" + completeness +
         R"(","basis":"provider_reported",)" + tail + "}}";
}

TEST(GeminiStream, UsageFromTheTransport) {
  ParsedUsage first = gemini_usage(5, 1, 0);
  ParsedUsage second = gemini_usage(5, 9, 3);
  second.duration_ms = 70;
  const std::string head =
      R"({"responseId":"r1","modelVersion":"gemini-x","candidates":[{"content":{"parts":[)";
  std::deque<StreamItem> items;
  // Its usage is new, so a partial usage event follows the text a.
  items.emplace_back(running(sse({head + R"({"text":"a"}]}}],"usageMetadata":{}})"}), first));
  items.emplace_back(running(sse({head + R"({"text":"b"}]}}]})"}), first)); // unchanged: no event
  // Changed counts bring a second partial usage with the origin's 70 ms after the text c, and
  // MAX_TOKENS is held back as the finish.
  items.emplace_back(running(sse({head + R"({"text":"c"}]},"finishReason":"MAX_TOKENS"}]})"}), second));
  // The same usage again, in an event holding only usageMetadata, brings no events.
  items.emplace_back(running(sse({R"({"usageMetadata":{}})"}), second));
  // The end chunk brings the final usage with outcome success, then the held finish as length.
  items.emplace_back(end_chunk(second, 2));
  const std::string counts1 =
      R"("tokens_in":5,"tokens_out":1,"cache_creation_tokens":0,"cache_read_tokens":0,)"
      R"("reasoning_included":false)";
  const std::string counts2 =
      R"("tokens_in":5,"tokens_out":9,"cache_creation_tokens":0,"cache_read_tokens":0,)"
      R"("reasoning_tokens":3,"reasoning_included":false)";
  EXPECT_EQ(
      decode(std::move(items)),
      (std::vector<std::string>{
          kStart, text_delta("a"), usage_event(counts1, "partial", R"("attempts":2)"), text_delta("b"),
          text_delta("c"),
          usage_event(counts2, "partial", R"("attempts":2,"duration_ms":70,"duration_source":"origin")"),
          usage_event(counts2, "final",
                      R"("attempts":2,"outcome":"success","duration_ms":70,"duration_source":"origin")"),
          finish("length")}));

  // Usage lines in the events themselves are not read: only the transport's count.
  EXPECT_EQ(decode(cut(sse({R"({"usageMetadata":{"promptTokenCount":3}})"}), {})),
            std::vector<std::string>{kAnonymousStart});
}

TEST(GeminiStream, FailuresEndTheStreamWithoutAFinish) {
  const std::string with_finish =
      R"({"responseId":"r1","modelVersion":"gemini-x","candidates":[{"content":{"parts":[{"text":"a"}]},)"
      R"("finishReason":"STOP"}]})";
  // A transport error after the first frame ends the stream: the third chunk is never read, and
  // the STOP held from the first frame is not emitted.
  std::deque<StreamItem> broken;
  broken.emplace_back(bytes_chunk(sse({with_finish})));
  broken.emplace_back(unexpected(ProviderError::transport("connection reset")));
  broken.emplace_back(bytes_chunk(sse({with_finish})));
  EXPECT_EQ(decode(std::move(broken)),
            (std::vector<std::string>{kStart, text_delta("a"), "error: transport error: connection reset"}));

  // An error Gemini reports inside the stream fails it with its message:
  // the events after it are not read, and neither the held-back finish nor
  // the final usage follows.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {R"({"error":{"code":500,"message":"Internal error encountered.","status":"INTERNAL"}})",
       "Internal error encountered."},
      {R"({"error":"quota exhausted"})", "quota exhausted"},
      {R"({"type":"error","message":"overloaded"})", "overloaded"},
      {R"({"error":{"code":503},"message":"outer"})", "outer"},
      {R"({"error":{"code":503}})", "Gemini stream error"},
      {R"({"error":[1],"candidates":[{"content":{"parts":[{"text":"never"}]}}]})", "Gemini stream error"},
  };
  for (const auto& [event, message] : errors) {
    std::deque<StreamItem> items;
    // The error sits between two finished frames in one chunk with running usage, and an end chunk
    // with final usage follows; only the first frame's events come out.
    items.emplace_back(running(sse({with_finish, event, with_finish}), gemini_usage(1, 1, 0), 1));
    items.emplace_back(end_chunk(gemini_usage(1, 1, 0)));
    EXPECT_EQ(decode(std::move(items)),
              (std::vector<std::string>{kStart, text_delta("a"), "error: transport error: " + message}))
        << event;
  }
  // An error as the first event starts nothing; a null "error" is no error.
  EXPECT_EQ(decode(cut(sse({R"({"error":{"message":"bad key"}})"}), {})),
            std::vector<std::string>{"error: transport error: bad key"});
  // No finishReason here, so no finish follows either.
  EXPECT_EQ(decode(cut(sse({R"({"error":null,"candidates":[{"content":{"parts":[{"text":"a"}]}}]})"}), {})),
            (std::vector<std::string>{kAnonymousStart, text_delta("a")}));

  // 8 MiB of an unfinished line are still accepted; one byte more is not.
  std::string limit(kMaxPendingLine, 'x');
  // Exactly kMaxPendingLine bytes with no line feed form no data line, so there are no events, not
  // even a start.
  EXPECT_EQ(decode(cut(limit, {})), std::vector<std::string>{});
  std::deque<StreamItem> over;
  // After one frame the limit's worth of x is pending; the "y" in the next chunk makes it one byte
  // too long, so the error naming 8388608 bytes follows and the last chunk is not read.
  over.emplace_back(bytes_chunk(sse({with_finish}) + limit));
  over.emplace_back(bytes_chunk("y"));
  over.emplace_back(bytes_chunk(sse({with_finish})));
  EXPECT_EQ(decode(std::move(over)),
            (std::vector<std::string>{
                kStart, text_delta("a"),
                "error: transport error: upstream stream exceeded 8388608 bytes with no line boundary"}));
}

} // namespace
} // namespace korvel
