// The Anthropic Messages adapter's translations: request bodies, answers and
// event streams with their running usage.
#include "core/chat/reader.h"
#include "core/chat/writer.h"
#include "core/json/json_doc.h"
#include "core/json/json_value.h"
#include "providers/anthropic/encoder.h"
#include "providers/anthropic/response_decoder.h"
#include "providers/anthropic/stream_decoder.h"
#include "providers/decoding/line_splitter.h"
#include "providers/stream/usage_sniffer.h"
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

using testing::body_text;
using testing::parsed;
using testing::read_request;

// A request with the required cap and the given members after it.
std::string request_with(const std::string& members) {
  // The caller's members follow a comma that is already written, so `members` must be one or more
  // valid JSON members. The cap of 64 shows up as "max_tokens":64 in every expected body below.
  return R"({"model":"claude","max_output_tokens":64,)" + members + "}";
}

// Each case pairs a request's JSON text with the exact body text the encoder must produce. The
// expected texts list keys alphabetically ("max_tokens", "messages", "model", ...), so the
// comparison is byte-exact and depends on that order as well as on the values.
TEST(AnthropicEncode, RequestBodies) {
  // Worked examples from these cases. The data URL "data:image/png;base64,iVBOR;w=" becomes
  // media_type "image/png" and data "iVBOR;w=", everything after the first comma. The arguments "
  // 7 " parse to the number 7. The arguments {"b":1,"a":[true,null]} come out with keys in order.
  // A named user turn's "name" and a tool call's "extensions" are not sent. For tools, only "f"
  // gains cache_control, from its "ephemeral" entry; the "later" entry, the entry for "h" (no such
  // tool) and the non-object "odd" add nothing. A missing description is sent as null.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {request_with(R"("messages":[{"role":"user","content":"hi"}])"),
       R"({"max_tokens":64,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude"})"},
      // System and developer turns become system blocks in order (parts joined
      // by a line feed); the native "system" array marks blocks by position.
      // Native options pass through; the request's own keys replace theirs.
      {request_with(
           R"("messages":[{"role":"system","content":"a"},{"role":"user","content":"q"},)"
           R"({"role":"developer","content":[{"type":"text","text":"b1"},{"type":"text","text":"b2"}]}],)"
           R"("extensions":{"anthropic":{"system":[{"type":"text","text":"x"},)"
           R"({"cache_control":{"type":"ephemeral"}},{"cache_control":{"type":"unused"}}],)"
           R"("top_k":5,"max_tokens":1,"model":"other"},"openai":{"seed":1}})"),
       R"({"max_tokens":64,"messages":[{"content":[{"text":"q","type":"text"}],"role":"user"}],"model":"claude",)"
       R"("system":[{"text":"a","type":"text"},{"cache_control":{"type":"ephemeral"},"text":"b1\nb2","type":"text"}],)"
       R"("top_k":5})"},
      // Without system turns the native "system" is sent as it was.
      {request_with(R"("messages":[],"extensions":{"anthropic":{"system":"native"}})"),
       R"({"max_tokens":64,"messages":[],"model":"claude","system":"native"})"},
      {request_with(R"("messages":[],"extensions":{"anthropic":[1]})"),
       R"({"max_tokens":64,"messages":[],"model":"claude"})"},
      // Images as base64 or URL sources (detail not sent); assistant turns
      // carry content, refusal and parsed tool-call arguments; tool results
      // become user turns.
      {request_with(R"("messages":[
          {"role":"user","name":"ann","content":[{"type":"text","text":"look"},
             {"type":"image_url","image_url":"data:image/png;base64,iVBOR;w=","detail":"high"},
             {"type":"image_url","image_url":"https://x.test/y.png"}]},
          {"role":"assistant","content":"calling","refusal":"partly","tool_calls":[
             {"id":"t1","name":"get","arguments":"{\"b\":1,\"a\":[true,null]}","extensions":{"k":1}},
             {"id":"t2","name":"put","arguments":" 7 "}]},
          {"role":"tool","tool_call_id":"t1","content":"42"},
          {"role":"tool","tool_call_id":"t2","content":[{"type":"text","text":"x"},
             {"type":"image_url","image_url":"data:;base64,"}]},
          {"role":"assistant","tool_calls":[{"id":"t3","name":"n","arguments":"{}"}]},
          {"role":"assistant"}])"),
       R"({"max_tokens":64,"messages":[)"
       R"({"content":[{"text":"look","type":"text"},)"
       R"({"source":{"data":"iVBOR;w=","media_type":"image/png","type":"base64"},"type":"image"},)"
       R"({"source":{"type":"url","url":"https://x.test/y.png"},"type":"image"}],"role":"user"},)"
       R"({"content":[{"text":"calling","type":"text"},{"text":"partly","type":"text"},)"
       R"({"id":"t1","input":{"a":[true,null],"b":1},"name":"get","type":"tool_use"},)"
       R"({"id":"t2","input":7,"name":"put","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":[{"text":"42","type":"text"}],"tool_use_id":"t1","type":"tool_result"}],"role":"user"},)"
       R"({"content":[{"content":[{"text":"x","type":"text"},)"
       R"({"source":{"data":"","media_type":"","type":"base64"},"type":"image"}],)"
       R"("tool_use_id":"t2","type":"tool_result"}],"role":"user"},)"
       R"({"content":[{"id":"t3","input":{},"name":"n","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[],"role":"assistant"}],"model":"claude"})"},
      // Tools with the native cache markers by name; a named tool choice;
      // sampling options; what Messages has no place for is not sent.
      {request_with(
           R"("messages":[],"tools":[{"name":"f","parameters":{"type":"object"},"strict":true},)"
           R"({"name":"g","description":"d","parameters":null}],"tool_choice":{"name":"f"},)"
           R"("temperature":0.5,"stop":["END"],"seed":3,"response_format":{"type":"json_object"},)"
           R"("reasoning_effort":"high","metadata":{"session_id":"s"},"thinking":{"enabled":true,"budget_tokens":2048},)"
           R"("extensions":{"anthropic":{"tools":[{"name":"f"},{"name":"f","cache_control":{"type":"ephemeral"}},)"
           R"({"name":"f","cache_control":{"type":"later"}},{"name":"h","cache_control":{}},"odd"]}})"),
       R"({"max_tokens":64,"messages":[],"model":"claude","stop_sequences":["END"],"temperature":0.5,)"
       R"("thinking":{"budget_tokens":2048,"type":"enabled"},"tool_choice":{"name":"f","type":"tool"},)"
       R"("tools":[{"cache_control":{"type":"ephemeral"},"description":null,"input_schema":{"type":"object"},"name":"f"},)"
       R"({"description":"d","input_schema":null,"name":"g"}]})"},
      {request_with(R"("messages":[],"tools":[{"name":"f","parameters":{}}],"tool_choice":"auto","stop":[])"),
       R"({"max_tokens":64,"messages":[],"model":"claude","stop_sequences":[],"tool_choice":{"type":"auto"},)"
       R"("tools":[{"description":null,"input_schema":{},"name":"f"}]})"},
      {request_with(R"("messages":[],"tool_choice":"required","thinking":{"enabled":true})"),
       R"({"max_tokens":64,"messages":[],"model":"claude","thinking":{"type":"enabled"},"tool_choice":{"type":"any"}})"},
      // Tool choice none sends no tools and no choice, native ones included.
      {request_with(R"("messages":[],"tools":[{"name":"f","parameters":{}}],"tool_choice":"none",)"
                    R"("extensions":{"anthropic":{"tools":[{"name":"f"}],"tool_choice":{"type":"any"}}})"),
       R"({"max_tokens":64,"messages":[],"model":"claude"})"},
      // Thinking disabled removes a native one; absent leaves it.
      {request_with(R"("messages":[],"thinking":{"enabled":false,"budget_tokens":9},)"
                    R"("extensions":{"anthropic":{"thinking":{"type":"enabled","budget_tokens":1}}})"),
       R"({"max_tokens":64,"messages":[],"model":"claude"})"},
      {request_with(
           R"("messages":[],"extensions":{"anthropic":{"thinking":{"type":"enabled","budget_tokens":1}}})"),
       R"({"max_tokens":64,"messages":[],"model":"claude","thinking":{"budget_tokens":1,"type":"enabled"}})"},
  };
  // Each request is parsed by `read_request` into the typed request before it is encoded, so these
  // cases test the whole path from JSON text to the body.
  for (const auto& [request, expected] : cases) {
    auto body = encode_anthropic_request(read_request(request));
    // ASSERT stops this case before `*body` is dereferenced on failure, and prints the encoder's
    // error.
    ASSERT_TRUE(body) << request << ": " << body.error().to_string();
    EXPECT_EQ(body_text(*body), expected) << request;
  }
}

// Every case must fail as InvalidRequest, and its text must be "invalid request: " followed by the
// listed message.
TEST(AnthropicEncode, RefusedRequests) {
  // This is the only user turn used here. The first case omits max_output_tokens and has nothing
  // else wrong with it.
  const std::string user = R"({"role":"user","content":"q"})";
  // A model of one space counts as empty. A data URL without ";base64" is refused. Arguments
  // nested 200 deep are refused like truncated or empty ones. The last case has no cap and a
  // function-role turn, and it reports the turn, which shows the order of checks.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"model":"claude","messages":[)" + user + "]}", "Anthropic requires max_output_tokens"},
      {R"({"model":" ","messages":[],"max_output_tokens":1})", "model must not be empty"},
      {request_with(R"("messages":[{"role":"function","name":"f","content":"r"}])"),
       "Anthropic Messages does not support legacy function-role results; use tool"},
      {request_with(R"("messages":[{"role":"system","content":[{"type":"text","text":"a"},)"
                    R"({"type":"image_url","image_url":"u"}]}])"),
       "Anthropic system/developer messages support text parts only"},
      {request_with(
           R"("messages":[{"role":"user","content":[{"type":"input_audio","data":"QQ","format":"wav"}]}])"),
       "Anthropic codec does not support audio/file content parts yet"},
      {request_with(R"("messages":[{"role":"tool","tool_call_id":"t","content":[{"type":"file"}]}])"),
       "Anthropic codec does not support audio/file content parts yet"},
      {request_with(
           R"("messages":[{"role":"user","content":[{"type":"image_url","image_url":"data:image/png,AAAA"}]}])"),
       "invalid base64 image data URL"},
      {request_with(
           R"("messages":[{"role":"assistant","tool_calls":[{"id":"t1","name":"f","arguments":"{\"a\":"}]}])"),
       "tool call t1 arguments are not valid JSON: "},
      {request_with(
           R"("messages":[{"role":"assistant","tool_calls":[{"id":"t2","name":"f","arguments":""}]}])"),
       "tool call t2 arguments are not valid JSON: "},
      // Nesting past the parser's cap is refused, not walked.
      {request_with(R"("messages":[{"role":"assistant","tool_calls":[{"id":"t3","name":"f","arguments":")" +
                    std::string(200, '[') + std::string(200, ']') + R"("}]}])"),
       "tool call t3 arguments are not valid JSON: "},
      // The conversation is walked before the cap is checked.
      {R"({"model":"claude","messages":[{"role":"function","name":"f","content":"r"}]})",
       "Anthropic Messages does not support legacy function-role results; use tool"},
  };
  for (const auto& [request, message] : cases) {
    auto body = encode_anthropic_request(read_request(request));
    ASSERT_FALSE(body) << request;
    EXPECT_TRUE(body.error().is<ProviderError::InvalidRequest>()) << request;
    std::string text = body.error().to_string();
    const std::string expected = "invalid request: " + message;
    // Messages ending in ": " are only a prefix, because the JSON parser's own detail follows
    // them. The size check requires that some detail was actually appended.
    if (message.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(expected) && text.size() > expected.size()) << text;
    } else {
      EXPECT_EQ(text, expected) << request;
    }
  }
}

// ---- Answers --------------------------------------------------------------------

TEST(AnthropicDecode, Answers) {
  // This is the usage the transport measured. The decoder copies it into the answer, and
  // `final_usage` shows how it is rendered.
  ParsedUsage usage;
  usage.tokens_in = 10;
  usage.tokens_out = 5;
  usage.cache_creation_tokens = 3;
  usage.cache_read_tokens = 7;
  // Each field set here appears in `final_usage`. No reasoning_tokens or duration is set yet, so
  // neither appears there.
  usage.reasoning_included = true;
  // Pairs a response body with the expected response text, compared after the native body and the
  // reasoning are removed from its extensions.
  struct Case {
    std::string body;
    std::string expected; // the response's JSON text without the native body
  };
  // Completeness "final", basis "provider_reported" and attempts 0 are what the decoder adds to
  // the given usage. The trailing "}}" closes both usage and the response, so this text must end
  // each expected string.
  const std::string final_usage =
      R"("usage":{"tokens_in":10,"tokens_out":5,"cache_creation_tokens":3,"cache_read_tokens":7,)"
      R"("reasoning_included":true,"completeness":"final","basis":"provider_reported","attempts":0}})";
  // First case: the text blocks "Hel" and "lo" join into "Hello", and the thinking blocks "let me
  // " and "see" join into "let me see". redacted_thinking and the untyped block are dropped. The
  // input {"z":1,...} is rewritten with sorted keys. An input of "raw" becomes "\"raw\"", a
  // missing input becomes "null", and a non-string id or name becomes "". Stop reason tool_use
  // maps to "tool_calls".
  const std::vector<Case> cases = {
      {R"({"id":"msg_1","model":"claude-x","stop_reason":"tool_use","content":[)"
       R"({"type":"thinking","thinking":"let me ","signature":"s"},{"type":"text","text":"Hel"},)"
       R"({"type":"redacted_thinking","data":"zz"},{"type":"thinking","thinking":"see"},{"type":"text","text":"lo"},)"
       R"({"type":"tool_use","id":"tu1","name":"get","input":{"z":1,"a":{"b":[1.5,"x"]}}},)"
       R"({"type":"tool_use","input":"raw"},{"type":"tool_use","id":7,"name":null},{"text":"no type"}]})",
       R"({"schema_version":"1","id":"msg_1","model":"claude-x","output":{"content":"Hello","tool_calls":[)"
       R"({"id":"tu1","name":"get","arguments":"{\"a\":{\"b\":[1.5,\"x\"]},\"z\":1}"},)"
       R"({"id":"","name":"","arguments":"\"raw\""},{"id":"","name":"","arguments":"null"}]},)"
       R"("finish_reason":"tool_calls",)" +
           final_usage},
      // Odd shapes degrade to absent fields; the request's model fills in.
      {R"({"id":5,"model":null,"content":[{"type":"text","text":""},{"type":"text","text":3}],"stop_reason":null})",
       R"({"schema_version":"1","model":"req-model","output":{},)" + final_usage},
  };
  // Each body is decoded, checked for kept extensions, stripped of them, then compared as text.
  for (const auto& c : cases) {
    // "req-model" is the request's model. The second case shows it is used when the body's model
    // is not a string.
    auto r = decode_anthropic_response(parsed(c.body), usage, "req-model");
    ASSERT_TRUE(r) << c.body << ": " << r.error().to_string();
    // The parsed body is kept unchanged under "anthropic", whatever its odd values.
    EXPECT_EQ(r->extensions.at("anthropic"), parsed(c.body)) << "the whole body is kept";
    // Removing it here lets the emptiness check below catch any other unexpected extension.
    r->extensions.erase("anthropic");
    // Only the first body contains "thinking". Its two thinking blocks join into one reasoning
    // string, with the redacted block left out.
    if (c.body.find("thinking") != std::string::npos) EXPECT_EQ(r->extensions.at("reasoning"), "let me see");
    r->extensions.erase("reasoning");
    // After "anthropic" and "reasoning" are gone, no other extension may remain.
    EXPECT_TRUE(r->extensions.empty());
    EXPECT_EQ(to_json_text(*r), c.expected) << c.body;
  }
  // Reasoning tokens the transport found are reported; durations too.
  usage.reasoning_tokens = 4;
  // A duration set on the transport usage must come through as the answer's duration, with source
  // `origin`.
  usage.duration_ms = 30;
  // An empty content array is still a valid answer. It just yields no text, tool calls or
  // reasoning.
  auto r = decode_anthropic_response(parsed(R"({"content":[]})"), usage, "m");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->usage.reasoning_tokens, 4u);
  EXPECT_EQ(r->usage.duration_ms, 30u);
  // The duration is marked as measured at the origin, not estimated.
  EXPECT_EQ(r->usage.duration_source, LatencySource::origin);
  // No thinking blocks means no "reasoning" key at all, not an empty one.
  EXPECT_FALSE(r->extensions.contains("reasoning"));
}

// A body whose "content" is missing or not an array fails as a transport error rather than an
// invalid request, because the fault lies with the answer.
TEST(AnthropicDecode, AnswerWithoutContentIsTransport) {
  // This covers an empty object, content as an object, content as a string, and bodies that are
  // not objects at all.
  for (const char* body : {R"({})", R"({"content":{}})", R"({"content":"hi"})", R"([1])", R"("x")"}) {
    auto r = decode_anthropic_response(parsed(body), ParsedUsage{}, "m");
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().to_string(), "transport error: Anthropic response has no content array");
  }
}

// Mapping is exact and case-sensitive. "END_TURN" and "" fall to unknown, and so does "refusal",
// while "pause_turn" counts as a normal stop.
TEST(AnthropicDecode, StopReasons) {
  const std::vector<std::pair<std::string, FinishReasonV1>> cases = {
      {"end_turn", FinishReasonV1::stop},
      {"pause_turn", FinishReasonV1::stop},
      {"stop_sequence", FinishReasonV1::stop},
      {"max_tokens", FinishReasonV1::length},
      {"model_context_window_exceeded", FinishReasonV1::length},
      {"tool_use", FinishReasonV1::tool_calls},
      {"refusal", FinishReasonV1::unknown},
      {"END_TURN", FinishReasonV1::unknown},
      {"", FinishReasonV1::unknown},
  };
  for (const auto& [reason, expected] : cases)
    EXPECT_EQ(decode_stop_reason(reason), expected) << reason;
}

// ---- Streams ------------------------------------------------------------------

std::vector<std::string> decode(std::deque<StreamItem> items, std::string model = "req-model") {
  // Feeds the items through a MemoryChunks source into the stream decoder and collects its output
  // as strings. Judging by the expectations, each event is its JSON text and each error is "error:
  // " followed by its text.
  return drain(decode_anthropic_stream(std::make_unique<MemoryChunks>(std::move(items)), std::move(model)));
}

// Server-sent events as Messages writes them: an "event:" line naming the
// type, the "data:" line, a blank line.
std::string events(const std::vector<std::string>& payloads) {
  // Lines end in CR LF, unlike `testing::sse`, so both line endings are exercised.
  std::string out;
  for (const auto& p : payloads) {
    // The "event:" line carries the payload's own "type", or "" when it has none.
    std::string type = parsed(p).value("type", "");
    out += "event: " + type + "\r\ndata: " + p + "\r\n\r\n";
  }
  return out;
}

// Its usage (25 in, 4 cache created, 9 cache read) is the input side of the running totals. The
// final total of 17 out comes from the later message_delta.
const std::string kMessageStart =
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-x",)"
    R"("content":[],"stop_reason":null,"usage":{"input_tokens":25,"cache_creation_input_tokens":4,)"
    R"("cache_read_input_tokens":9,"output_tokens":1}}})";
// The decoder turns message_start into response_start, taking id and model from the nested
// message.
const std::string kStart = R"({"event":"response_start","id":"msg_1","model":"claude-x"})";

// Thinking, text with a character of several bytes, a ping, a tool call whose
// arguments arrive in pieces, the stop reason and the end.
const std::vector<std::string> kConversation = {
    kMessageStart,
    R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"c2ln"}})",
    R"({"type":"content_block_stop","index":0})",
    R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
    R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Grüße 👋"}})",
    R"({"type":"ping"})",
    R"({"type":"content_block_stop","index":1})",
    R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":"get","input":{}}})",
    R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}})",
    R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"city\": "}})",
    R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"Oslo\"}"}})",
    R"({"type":"content_block_stop","index":2})",
    R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":17}})",
    R"({"type":"message_stop"})",
};
// Signature deltas, block starts and stops of text or thinking, pings and message_stop produce no
// event. Only the tool block's start and stop produce events, and they use its block index 2. An
// empty partial_json is still passed on as an empty delta. No usage events appear, because these
// chunks carry no running usage.
const std::vector<std::string> kConversationEvents = {
    kStart,
    R"({"event":"reasoning_delta","delta":"hmm"})",
    R"({"event":"text_delta","delta":"Grüße 👋"})",
    R"({"event":"tool_call_start","index":2,"id":"toolu_1","name":"get"})",
    R"({"event":"tool_call_arguments_delta","index":2,"delta":""})",
    R"({"event":"tool_call_arguments_delta","index":2,"delta":"{\"city\": "})",
    R"({"event":"tool_call_arguments_delta","index":2,"delta":"\"Oslo\"}"})",
    R"({"event":"tool_call_end","index":2})",
    R"({"event":"finish","reason":"tool_calls"})",
};

// Each case is decoded whole and then under many different cuts, and must give the same events
// every time.
TEST(AnthropicStream, EventSequences) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  // Second case: finish is emitted as soon as message_delta arrives. A tool call ends only at the
  // first stop for its open index, so the repeated stop for 1, the stop for 3 and the
  // never-stopped index 0 add nothing. Third case: the first message_start, with a non-string
  // model, yields id null and the request's model, and the second start is ignored. Index -1
  // becomes 0, a missing text becomes "", and server_tool_use, citation, non-object and missing
  // deltas are dropped. Null stop reasons and non-object payloads are dropped too.
  const std::vector<Case> cases = {
      {"a whole conversation", events(kConversation), kConversationEvents},
      {"tool calls close by their block stops, not by the finish",
       testing::sse(
           {kMessageStart,
            R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"a","name":"f"}})",
            R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"b","name":"g"}})",
            R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})",
            R"({"type":"content_block_stop","index":1})", R"({"type":"content_block_stop","index":1})",
            R"({"type":"content_block_stop","index":3})"}),
       {kStart, R"({"event":"tool_call_start","index":1,"id":"a","name":"f"})",
        R"({"event":"tool_call_start","index":0,"id":"b","name":"g"})",
        R"({"event":"finish","reason":"length"})", R"({"event":"tool_call_end","index":1})"}},
      {"odd values: empty deltas, index 0 for bad indexes, the request's model, one start",
       testing::sse(
           {R"({"type":"message_start","message":{"model":7}})", kMessageStart,
            R"({"type":"content_block_start","index":-1,"content_block":{"type":"tool_use","id":3}})",
            R"({"type":"content_block_delta","index":4294967297,"delta":{"type":"input_json_delta"}})",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":null}})",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta"}})",
            R"({"type":"content_block_delta","index":0,"delta":"text_delta"})",
            R"({"type":"content_block_delta","index":0})",
            R"({"type":"content_block_start","index":5,"content_block":{"type":"server_tool_use","id":"s"}})",
            R"({"type":"content_block_stop","index":5})",
            R"({"type":"message_delta","delta":{"stop_reason":null}})",
            R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", R"({"type":7})", R"([1])",
            "[DONE]"}),
       {R"({"event":"response_start","id":null,"model":"req-model"})",
        R"({"event":"tool_call_start","index":0,"id":"","name":""})",
        R"({"event":"tool_call_arguments_delta","index":1,"delta":""})",
        R"({"event":"text_delta","delta":""})", R"({"event":"finish","reason":"stop"})"}},
      {"other lines are skipped; a last line without a line feed still counts",
       ": comment\nevent: ping\ndata: {not json\ndata:\n\ndata: " + kMessageStart +
           "\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"end\"}}",
       {kStart, R"({"event":"text_delta","delta":"end"})"}},
  };
  for (const auto& c : cases) {
    // With no cut positions the text arrives as one bytes chunk. `metered` replaces the last item
    // of a cut with an end chunk, which shows `cut` ends with one.
    EXPECT_EQ(decode(cut(c.text, {})), c.expected) << c.name;
    // However the bytes are cut (inside "data:", inside a character of
    // several bytes, between CR and LF), the events are the same.
    for (std::size_t at = 1; at < c.text.size(); at += 5)
      ASSERT_EQ(decode(cut(c.text, {at / 3, at})), c.expected) << c.name << " cut at " << at / 3 << "," << at;
  }
  // One byte per chunk is the hardest split: every line, CR LF pair and character of several bytes
  // is split apart.
  EXPECT_EQ(decode(testing::byte_by_byte(events(kConversation))), kConversationEvents);
}

// reasoning_included is true because `usage_event` writes it as true for every expected event.
ParsedUsage running(std::uint64_t in, std::uint64_t out, std::uint64_t created, std::uint64_t read) {
  ParsedUsage u;
  u.tokens_in = in;
  u.tokens_out = out;
  u.cache_creation_tokens = created;
  u.cache_read_tokens = read;
  u.reasoning_included = true;
  return u;
}

// The running usage rides on a bytes chunk. A chunk with empty bytes can carry only usage, as the
// next test uses.
StreamChunk chunk_so_far(std::string bytes, std::optional<ParsedUsage> so_far, std::uint32_t attempts = 1) {
  StreamChunk c = bytes_chunk(std::move(bytes), attempts);
  c.usage_so_far = so_far;
  return c;
}

// Builds the exact text of a usage event with these four counts and no reasoning or timing fields.
// Key order matters because events are compared as strings. Only the final event adds
// "outcome":"success".
std::string usage_event(const ParsedUsage& u, bool final, std::uint32_t attempts = 1) {
  return R"({"event":"usage","usage":{"tokens_in":)" + std::to_string(u.tokens_in) + R"(,"tokens_out":)" +
         std::to_string(u.tokens_out) + R"(,"cache_creation_tokens":)" +
         std::to_string(u.cache_creation_tokens) + R"(,"cache_read_tokens":)" +
         std::to_string(u.cache_read_tokens) + R"(,"reasoning_included":true,"completeness":")" +
         (final ? "final" : "partial") + R"(","basis":"provider_reported","attempts":)" +
         std::to_string(attempts) + (final ? R"(,"outcome":"success"}})" : "}}");
}

// Partial usage is emitted only when the transport's running totals differ from the last ones
// reported. The end chunk always yields a final event.
TEST(AnthropicStream, PartialUsageOnlyWhenTheTotalsChange) {
  // start is the usage after message_start. grown adds the 17 output tokens.
  const ParsedUsage start = running(25, 0, 4, 9), grown = running(25, 17, 4, 9);
  std::deque<StreamItem> items;
  // The first totals seen are reported as partial after the response_start from the same chunk.
  // The attempts value of 2 is copied into each usage event.
  items.emplace_back(chunk_so_far(testing::sse({kMessageStart}), start, 2));
  items.emplace_back(chunk_so_far(testing::sse({R"({"type":"ping"})"}), start, 2)); // unchanged: nothing
  // Empty bytes with new totals still produce a partial event.
  items.emplace_back(chunk_so_far("", grown, 2));
  items.emplace_back(chunk_so_far("", std::nullopt, 2)); // no running usage: nothing
  // The end chunk reports final usage even though its totals equal the last partial ones.
  items.emplace_back(end_chunk(grown, 2));
  EXPECT_EQ(decode(std::move(items)),
            (std::vector<std::string>{kStart, usage_event(start, false, 2), usage_event(grown, false, 2),
                                      usage_event(grown, true, 2)}));

  // Reasoning tokens and durations the transport found ride along.
  ParsedUsage timed = grown;
  // reasoning_tokens appears in the event between cache_read_tokens and reasoning_included.
  timed.reasoning_tokens = 3;
  // time_to_first_token_ms comes after outcome, tagged with source "origin".
  timed.time_to_first_token_ms = 8;
  std::deque<StreamItem> more;
  // With only an end chunk there is no message_start, so the sole event is the final usage.
  more.emplace_back(end_chunk(timed));
  // No partial event comes before the final one, since no chunk carried running usage.
  EXPECT_EQ(
      decode(std::move(more)),
      (std::vector<std::string>{
          R"({"event":"usage","usage":{"tokens_in":25,"tokens_out":17,"cache_creation_tokens":4,)"
          R"("cache_read_tokens":9,"reasoning_tokens":3,"reasoning_included":true,"completeness":"final",)"
          R"("basis":"provider_reported","attempts":1,"outcome":"success","time_to_first_token_ms":8,)"
          R"("time_to_first_token_source":"origin"}})"}));

  // A stream that reported no usage at all ends without a usage event.
  EXPECT_EQ(decode(cut(testing::sse({kMessageStart}), {})), std::vector<std::string>{kStart});
}

// The chunks a metered transport hands out for `text` cut at `cuts`: each
// chunk with the usage its sniffer has seen so far, then the final chunk.
std::deque<StreamItem> metered(const std::string& text, const std::vector<std::size_t>& cuts) {
  // Starts from the plain cut, whose last item is the end chunk that is replaced below.
  std::deque<StreamItem> items = cut(text, cuts);
  // The splitter joins lines across chunk cuts, so a usage line cut in two is sniffed only once
  // its second piece arrives.
  LineSplitter lines;
  // acc accumulates across every usage line sniffed so far.
  ParsedUsage acc;
  // Once any line has contributed, every later chunk carries acc, even when nothing new was
  // sniffed. This gives the decoder repeated totals to filter.
  bool seen = false;
  for (StreamItem& item : items) {
    // The end chunk carries no bytes to sniff and is rebuilt below.
    if (item->done) break;
    lines.push(item->bytes);
    while (auto line = lines.next_line())
      if (may_carry_usage(*line) && anthropic::sniff_usage_line(*line, acc)) seen = true;
    if (seen) item->usage_so_far = acc;
  }
  // The end chunk reports the accumulated totals, or none when no usage was ever seen. `events`
  // ends every line with CR LF, so no usage line is left unsplit.
  items.back() = end_chunk(seen ? std::optional<ParsedUsage>(acc) : std::nullopt);
  return items;
}

// Usage events must never decrease, never repeat unchanged as partials, and must end in one final
// event equal to the totals, wherever the bytes are cut.
TEST(AnthropicStream, RunningUsageInvariantsAtAnyCut) {
  const std::string text = events(kConversation);
  const ParsedUsage total = running(25, 17, 4, 9);
  // Steps of 3 with cuts at at/2 and at: for example, at=10 splits the text at 5 and 10, giving
  // three bytes chunks.
  for (std::size_t at = 1; at < text.size(); at += 3) {
    std::vector<std::string> content;
    std::vector<UsageV2> usages;
    // The model "m" never appears, because message_start supplies "claude-x" and the content is
    // compared to kConversationEvents.
    auto stream = decode_anthropic_stream(std::make_unique<MemoryChunks>(metered(text, {at / 2, at})), "m");
    for (const std::string& line : drain(std::move(stream))) {
      // Events that are not usage go to `content`, which must match the uncut sequence exactly.
      if (line.find(R"("event":"usage")") == std::string::npos) {
        content.push_back(line);
        continue;
      }
      // Nothing may follow a final usage event.
      ASSERT_TRUE(usages.empty() || usages.back().completeness == UsageCompleteness::partial) << line;
      nlohmann::json event = parsed(line);
      const nlohmann::json& usage = event.at("usage");
      UsageV2 u;
      u.tokens_in = usage.at("tokens_in");
      u.tokens_out = usage.at("tokens_out");
      u.cache_creation_tokens = usage.at("cache_creation_tokens");
      u.cache_read_tokens = usage.at("cache_read_tokens");
      u.completeness =
          usage.at("completeness") == "final" ? UsageCompleteness::final : UsageCompleteness::partial;
      bool has_outcome = usage.contains("outcome");
      if (has_outcome) EXPECT_EQ(usage.at("outcome"), "success");
      // Partial events carry no outcome; the final one says "success".
      EXPECT_EQ(has_outcome, u.completeness == UsageCompleteness::final) << line;
      // Each count may stay the same or grow from one event to the next.
      if (!usages.empty()) {
        const UsageV2& before = usages.back();
        EXPECT_GE(u.tokens_in, before.tokens_in);
        EXPECT_GE(u.tokens_out, before.tokens_out);
        EXPECT_GE(u.cache_creation_tokens, before.cache_creation_tokens);
        EXPECT_GE(u.cache_read_tokens, before.cache_read_tokens);
        // A partial event must change at least one count. A final event may repeat the last
        // totals.
        if (u.completeness == UsageCompleteness::partial)
          EXPECT_FALSE(u.tokens_in == before.tokens_in && u.tokens_out == before.tokens_out &&
                       u.cache_creation_tokens == before.cache_creation_tokens &&
                       u.cache_read_tokens == before.cache_read_tokens)
              << "a partial event repeats the last one, cut at " << at;
      }
      usages.push_back(u);
    }
    ASSERT_EQ(content, kConversationEvents) << "cut at " << at;
    // At least one partial event and the final one, since message_start's usage is seen before the
    // end.
    ASSERT_GE(usages.size(), 2u) << "cut at " << at;
    const UsageV2& last = usages.back();
    EXPECT_EQ(last.completeness, UsageCompleteness::final);
    // The final event equals the full totals, with the 17 output tokens from message_delta.
    EXPECT_EQ(
        std::tie(last.tokens_in, last.tokens_out, last.cache_creation_tokens, last.cache_read_tokens),
        std::tie(total.tokens_in, total.tokens_out, total.cache_creation_tokens, total.cache_read_tokens));
  }
}

// Any reported error ends the stream at once. Later events, the end chunk's usage and any final
// usage are dropped.
TEST(AnthropicStream, ErrorsEndTheStream) {
  // A text delta at index 0 whose text "a" is expected once, before the error.
  const std::string text_delta =
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})";
  struct Case {
    const char* name;
    std::string error_event;
    std::string message;
  };
  // The message is taken from error.message when that is a string. With no error object, a
  // top-level "message" is used. When an error object has a non-text message, the top-level one is
  // ignored and the default text applies. An event of any type fails if it holds an error object,
  // and a message_delta carrying one emits no finish.
  const std::vector<Case> cases = {
      {"an error event", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "Overloaded"},
      {"an error event without a message", R"({"type":"error","error":{"type":"api_error"}})",
       "Anthropic stream error"},
      {"an error event with its message beside", R"({"type":"error","message":"gone"})", "gone"},
      {"an error event whose message is no text", R"({"type":"error","error":{"message":5},"message":"x"})",
       "Anthropic stream error"},
      {"any event holding an error object",
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"error":{"message":"cut off"}})",
       "cut off"},
  };
  // The running usage at the first chunk. Its single partial event is the only usage reported.
  const ParsedUsage so_far = running(25, 0, 4, 9);
  for (const auto& c : cases) {
    // The error ends the stream at once: no final usage, nothing after it.
    std::deque<StreamItem> items;
    items.emplace_back(chunk_so_far(testing::sse({kMessageStart, text_delta}), so_far));
    // The text_delta after the error in the same chunk is never emitted.
    items.emplace_back(bytes_chunk(testing::sse({c.error_event, text_delta})));
    // This end chunk's usage (3 out) never appears, because the stream has already failed.
    items.emplace_back(end_chunk(running(25, 3, 4, 9)));
    EXPECT_EQ(decode(std::move(items)),
              (std::vector<std::string>{kStart, R"({"event":"text_delta","delta":"a"})",
                                        usage_event(so_far, false), "error: transport error: " + c.message}))
        << c.name;
  }
  // An error in a last line without a line feed still fails the stream, and
  // the final usage, which came before that line was read, is not reported.
  std::deque<StreamItem> last;
  // The error line has no line feed, so it is read only when the stream ends.
  last.emplace_back(bytes_chunk(testing::sse({kMessageStart}) + "data: " + cases[0].error_event));
  // The usage on this end chunk is not reported, because the unfinished line fails the stream
  // first.
  last.emplace_back(end_chunk(running(25, 1, 4, 9)));
  EXPECT_EQ(decode(std::move(last)),
            (std::vector<std::string>{kStart, "error: transport error: Overloaded"}));
  // An "error" member that is a string reports a failure too; a null one does not.
  EXPECT_EQ(decode(cut(testing::sse({R"({"type":"message_stop","error":null})"}), {})),
            std::vector<std::string>{});
  // A string "error" becomes the message itself. The ping otherwise emits nothing, so the error is
  // the only output.
  EXPECT_EQ(decode(cut(testing::sse({R"({"type":"ping","error":"no"})"}), {})),
            std::vector<std::string>{"error: transport error: no"});

  // A transport error is passed on and ends the stream.
  std::deque<StreamItem> broken;
  // The response_start from this chunk is emitted before the failure.
  broken.emplace_back(bytes_chunk(testing::sse({kMessageStart})));
  // A failed item in the source is passed on as the stream's error, rendered with the "transport
  // error: " prefix.
  broken.emplace_back(unexpected(ProviderError::transport("connection reset")));
  // Bytes after the transport error are never read.
  broken.emplace_back(bytes_chunk(testing::sse({text_delta})));
  EXPECT_EQ(decode(std::move(broken)),
            (std::vector<std::string>{kStart, "error: transport error: connection reset"}));

  // 8 MiB of an unfinished line are still accepted; one byte more is not.
  std::string limit(kMaxPendingLine, 'x');
  // Exactly the limit is accepted. The leftover line is not a data line, so it yields nothing and
  // no error.
  EXPECT_EQ(decode(cut(limit, {})), std::vector<std::string>{});
  std::deque<StreamItem> over;
  // The sse lines end in line feeds, so what stays pending afterwards is exactly the limit.
  over.emplace_back(bytes_chunk(testing::sse({kMessageStart}) + limit));
  over.emplace_back(bytes_chunk("y"));
  // The complete text_delta after the overflow is never decoded.
  over.emplace_back(bytes_chunk(testing::sse({text_delta})));
  EXPECT_EQ(
      decode(std::move(over)),
      (std::vector<std::string>{
          kStart, "error: transport error: upstream stream exceeded 8388608 bytes with no line boundary"}));
}

} // namespace
} // namespace korvel
