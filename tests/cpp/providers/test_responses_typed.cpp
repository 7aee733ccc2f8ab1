// The Responses adapter's translations: request bodies in both profiles,
// answers, event streams, and the ChatGPT profile's aggregation of a stream.
#include "core/chat/reader.h"
#include "core/chat/writer.h"
#include "core/json/json_doc.h"
#include "core/json/json_value.h"
#include "providers/decoding/line_splitter.h"
#include "providers/responses/encoder.h"
#include "providers/responses/family.h"
#include "providers/responses/response_decoder.h"
#include "providers/responses/stream_decoder.h"
#include "tests/cpp/support/contract_json.h"
#include "tests/cpp/support/memory_streams.h"
#include "tests/cpp/support/run_sync.h"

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
using testing::MemoryEvents;
using testing::run_sync;

using testing::body_text;
using testing::parsed;
using testing::read_request;

// The usage the transport parses out of a body.
ParsedUsage transport_usage(const std::string& text) {
  // Tests the Responses adapter's translations without a network. Chat requests are encoded into
  // Responses bodies for the plain and ChatGPT profiles, JSON answers are decoded into contract
  // responses, server-sent event bytes into contract stream events, and contract events are folded
  // back into one response. Stream input goes through MemoryChunks or MemoryEvents. The byte
  // streams are split at many offsets, so every expectation must hold whatever the chunk
  // boundaries. transport_usage parses usage from a body with parse_openai_responses_usage for the
  // answer decoder, and usage_text spells out the contract's usage object for the expected texts.
  auto doc = json::parse(text);
  EXPECT_TRUE(doc) << text;
  // An answer without a usage object gives a default ParsedUsage, which decodes as zero counts.
  return parse_openai_responses_usage(*doc).value_or(ParsedUsage{});
}

// A usage object as the contract writes it, for answers whose usage the
// provider reported.
std::string usage_text(std::uint64_t in, std::uint64_t out, std::uint64_t cached,
                       std::optional<std::uint64_t> reasoning, std::uint32_t attempts,
                       std::string_view outcome) {
  // The keys follow the writer's fixed order, and this helper always writes cache_creation_tokens
  // as 0.
  std::string s = R"({"tokens_in":)" + std::to_string(in) + R"(,"tokens_out":)" + std::to_string(out) +
                  R"(,"cache_creation_tokens":0,"cache_read_tokens":)" + std::to_string(cached);
  // reasoning_tokens appears only when a count is given, so usage_text(3, 2, 0, std::nullopt, 1,
  // "incomplete") has no reasoning_tokens key.
  if (reasoning) s += R"(,"reasoning_tokens":)" + std::to_string(*reasoning);
  // reasoning_included, completeness and basis are fixed, so the helper fits only
  // provider-reported final usage. The empty aggregate and the failed stream spell their usage out
  // by hand.
  s += R"(,"reasoning_included":true,"completeness":"final","basis":"provider_reported","attempts":)" +
       std::to_string(attempts) + R"(,"outcome":")" + std::string(outcome) + R"("})";
  return s;
}

// ---- Requests -----------------------------------------------------------------

const std::string kUserHi =
    R"({"content":[{"text":"hi","type":"input_text"}],"role":"user","type":"message"})";

TEST(ResponsesEncode, PlainBodies) {
  // In the third case the request's max_output_tokens 100 and model "m" beat the native 5 and
  // "other". The "openai" extension belongs to another family and is ignored. A tool missing
  // description or strict gets null for it, a tool_choice object gains type function, and a
  // json_schema format moves under text.format with strict false by default.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
       R"({"input":[)" + kUserHi + R"(],"model":"m"})"},
      // Every role and content part; names are not part of Responses input.
      {R"({"model":"m","messages":[
          {"role":"developer","content":"d","name":"dev"},
          {"role":"system","content":"s"},
          {"role":"user","name":"ann","content":[{"type":"text","text":"hi"},
             {"type":"image_url","image_url":"u","detail":"low"},{"type":"image_url","image_url":"v"},
             {"type":"file","filename":"a.pdf"}]},
          {"role":"assistant","content":"ok","refusal":"no","tool_calls":[
             {"id":"c1","name":"f","arguments":"{}","extensions":{"k":1}},{"id":"c2","name":"g","arguments":"{\"x\":1}"}]},
          {"role":"assistant","content":[{"type":"text","text":"p"}]},
          {"role":"tool","content":"42","tool_call_id":"c1"},
          {"role":"tool","content":[{"type":"text","text":"r"}],"tool_call_id":"c2"}]})",
       R"({"input":[{"content":[{"text":"d","type":"input_text"}],"role":"developer","type":"message"},)"
       R"({"content":[{"text":"s","type":"input_text"}],"role":"system","type":"message"},)"
       R"({"content":[{"text":"hi","type":"input_text"},{"detail":"low","image_url":"u","type":"input_image"},)"
       R"({"detail":null,"image_url":"v","type":"input_image"},)"
       R"({"file_data":null,"file_id":null,"filename":"a.pdf","type":"input_file"}],"role":"user","type":"message"},)"
       R"({"content":[{"text":"ok","type":"output_text"}],"role":"assistant","type":"message"},)"
       R"({"content":[{"refusal":"no","type":"refusal"}],"role":"assistant","type":"message"},)"
       R"({"arguments":"{}","call_id":"c1","name":"f","type":"function_call"},)"
       R"({"arguments":"{\"x\":1}","call_id":"c2","name":"g","type":"function_call"},)"
       R"({"content":[{"text":"p","type":"output_text"}],"role":"assistant","type":"message"},)"
       R"({"call_id":"c1","output":"42","type":"function_call_output"},)"
       R"({"call_id":"c2","output":[{"text":"r","type":"text"}],"type":"function_call_output"}],"model":"m"})"},
      // Native options pass through, the request's own keys replace theirs,
      // native input items follow the messages, and the effort joins the
      // native reasoning options.
      {R"({"model":"m","messages":[{"role":"user","content":"hi"}],
          "tools":[{"name":"f","parameters":{"type":"object"}},{"name":"g","description":"d","parameters":null,"strict":true}],
          "tool_choice":{"name":"f"},"temperature":0.2,"max_output_tokens":100,
          "response_format":{"type":"json_schema","json_schema":{"name":"n","schema":{}}},
          "reasoning_effort":"high","thinking":{"enabled":true},"metadata":{"session_id":"s"},
          "extensions":{"openai_responses":{"max_output_tokens":5,"store":true,"reasoning":{"summary":"auto"},
             "input_items":[{"type":"item_reference","id":"r1"}],"model":"other","text":{"verbosity":"low"}},
             "openai":{"seed":1}}})",
       R"({"input":[)" + kUserHi +
           R"(,{"id":"r1","type":"item_reference"}],"max_output_tokens":100,"model":"m",)"
           R"("reasoning":{"effort":"high","summary":"auto"},"store":true,"temperature":0.2,)"
           R"("text":{"format":{"name":"n","schema":{},"strict":false,"type":"json_schema"}},)"
           R"("tool_choice":{"name":"f","type":"function"},)"
           R"("tools":[{"description":null,"name":"f","parameters":{"type":"object"},"strict":null,"type":"function"},)"
           R"({"description":"d","name":"g","parameters":null,"strict":true,"type":"function"}]})"},
      // Other formats go as they are; a native non-object reasoning keeps the
      // effort out; native input items that are not an array are dropped.
      {R"({"model":"m","messages":[],"response_format":{"type":"json_object"},"tool_choice":"required",
          "reasoning_effort":"low","extensions":{"openai_responses":{"reasoning":"x","input_items":{"a":1}}}})",
       R"({"input":[],"model":"m","reasoning":"x","text":{"format":{"type":"json_object"}},"tool_choice":"required"})"},
      {R"({"model":"m","messages":[],"response_format":{"type":"json_schema","json_schema":{"strict":true}},
          "tool_choice":"none","extensions":{"openai_responses":[1]}})",
       R"({"input":[],"model":"m","text":{"format":{"name":null,"schema":null,"strict":true,"type":"json_schema"}},)"
       R"("tool_choice":"none"})"},
      {R"({"model":"m","messages":[],"response_format":{"type":"json_schema"},"tool_choice":"auto"})",
       R"({"input":[],"model":"m","text":{"format":{"name":null,"schema":null,"strict":false,"type":"json_schema"}},)"
       R"("tool_choice":"auto"})"},
  };
  // In the second case an assistant refusal becomes its own message after the text, and tool calls
  // follow as function_call items. A missing image detail and missing file fields are written as
  // null, and a tool message's text parts become a list output.
  for (const auto& [request, expected] : cases) {
    // false selects the plain profile, which neither adds stream nor moves system text into
    // instructions.
    auto body = encode_responses_request_for_profile(read_request(request), false);
    ASSERT_TRUE(body) << request << ": " << body.error().to_string();
    // The expected texts list each object's keys in sorted order, as body_text writes them.
    EXPECT_EQ(body_text(*body), expected) << request;
  }
}

TEST(ResponsesEncode, ChatGptBodies) {
  // In the first case the system and developer texts join as "A\n\nB" even though a user message
  // sits between them. Temperature and max_output_tokens vanish, and store false, stream true and
  // the default include list are added.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // System and developer texts become the instructions, in order; the
      // sampling limits the backend refuses are dropped.
      {R"({"model":"m","temperature":0.5,"max_output_tokens":10,"messages":[{"role":"system","content":"A"},
          {"role":"user","content":"hi"},{"role":"developer","content":"B"}]})",
       R"({"include":["reasoning.encrypted_content"],"input":[)" + kUserHi +
           R"(],"instructions":"A\n\nB","model":"m","store":false,"stream":true})"},
      // Native instructions win (kept as they are); a native "include" stays.
      {R"({"model":"m","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],
          "extensions":{"openai_responses":{"instructions":"  keep  ","include":[],"temperature":1,"store":true}}})",
       R"({"include":[],"input":[)" + kUserHi +
           R"(],"instructions":"  keep  ","model":"m","store":false,"stream":true})"},
      // Blank native instructions give way to the messages' text parts, joined as they are.
      {R"({"model":"m","messages":[{"role":"system","content":[{"type":"text","text":" a"},{"type":"text","text":"b "}]}],
          "extensions":{"openai_responses":{"instructions":" \n "}}})",
       R"({"include":["reasoning.encrypted_content"],"input":[],"instructions":" ab ","model":"m","store":false,)"
       R"("stream":true})"},
  };
  for (const auto& [request, expected] : cases) {
    // true selects the ChatGPT profile. In the second case native store true and temperature are
    // overridden or dropped, and a native include [] replaces the default list. In the third case
    // a whitespace-only native instruction is ignored.
    auto body = encode_responses_request_for_profile(read_request(request), true);
    ASSERT_TRUE(body) << request << ": " << body.error().to_string();
    EXPECT_EQ(body_text(*body), expected) << request;
  }
  // codex_instructions works on the messages alone. Separate messages are joined with a blank
  // line, while the parts of one message join directly, so " a" and "b " gave " ab " in the third
  // case.
  auto instructions =
      codex_instructions(read_request(R"({"model":"m","messages":[{"role":"system","content":"A"},)"
                                      R"({"role":"system","content":"B"}]})")
                             .messages);
  ASSERT_TRUE(instructions);
  EXPECT_EQ(*instructions, "A\n\nB");
}

TEST(ResponsesEncode, RefusedRequests) {
  // chatgpt picks the profile each request is encoded for.
  struct Case {
    bool chatgpt;
    std::string request;
    std::string error;
  };
  const std::string user = R"({"role":"user","content":"hi"})";
  // A model of only spaces counts as empty. stop is refused even as an empty list, and with both
  // seed and stop in the plain profile the stop error is reported. seed alone is refused in the
  // ChatGPT profile. Audio is refused for user and assistant roles alike. Assistant history allows
  // only text parts, so an image beside text or a lone file fails.
  const std::vector<Case> cases = {
      {false, R"({"model":" ","messages":[]})", "model must not be empty"},
      {false, R"({"model":"m","messages":[],"stop":[]})",
       "OpenAI Responses does not support the Chat Completions stop field"},
      {false, R"({"model":"m","messages":[],"seed":3,"stop":["x"]})",
       "OpenAI Responses does not support the Chat Completions stop field"},
      {true, R"({"model":"m","messages":[],"seed":3})",
       "OpenAI Responses does not support the Chat Completions seed field"},
      {false, R"({"model":"m","messages":[{"role":"function","name":"f","content":"r"}]})",
       "legacy function-role messages cannot be linked losslessly in Responses; use role=tool with "
       "tool_call_id"},
      {false,
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"input_audio","data":"QQ","format":"wav"}]}]})",
       "input_audio is not represented by the Responses HTTP content-item contract"},
      {false,
       R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"input_audio","data":"QQ","format":"wav"}]}]})",
       "input_audio is not represented by the Responses HTTP content-item contract"},
      {false,
       R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":"u"}]}]})",
       "assistant Responses history currently supports text output only"},
      {false, R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"file","file_id":"f"}]}]})",
       "assistant Responses history currently supports text output only"},
      {true, R"({"model":"m","messages":[)" + user + "]}",
       "ChatGPT Codex Responses requires a non-empty developer or system instruction"},
      {true,
       R"({"model":"m","messages":[{"role":"system","content":" \n"},)" + user +
           R"(],"extensions":{"openai_responses":{"instructions":5}}})",
       "ChatGPT Codex Responses requires a non-empty developer or system instruction"},
      // A system message that cannot be instructions fails even beside native ones.
      {true,
       R"({"model":"m","messages":[{"role":"system","content":[{"type":"image_url","image_url":"u"}]}],)"
       R"("extensions":{"openai_responses":{"instructions":"ok"}}})",
       "ChatGPT Codex instructions support text content only"},
      // Input items are encoded before the instructions are looked for.
      {true, R"({"model":"m","messages":[{"role":"function","name":"f","content":"r"}]})",
       "legacy function-role messages cannot be linked losslessly in Responses; use role=tool with "
       "tool_call_id"},
  };
  // A non-string native instruction counts as none and a whitespace-only system message as empty,
  // so both fall into the missing-instruction error.
  for (const auto& c : cases) {
    auto body = encode_responses_request_for_profile(read_request(c.request), c.chatgpt);
    ASSERT_FALSE(body) << c.request;
    // Every refusal has the InvalidRequest kind, whatever the profile.
    EXPECT_TRUE(body.error().is<ProviderError::InvalidRequest>());
    EXPECT_EQ(body.error().to_string(), "invalid request: " + c.error) << c.request;
  }
  // In the ChatGPT profile system messages with audio never reach the input encoder.
  EXPECT_FALSE(codex_instructions(read_request(R"({"model":"m","messages":[{"role":"developer","content":)"
                                               R"([{"type":"input_audio","data":"QQ","format":"wav"}]}]})")
                                      .messages));
}

// ---- Answers ------------------------------------------------------------------

TEST(ResponsesDecode, Answers) {
  // expected is compared after the extensions are cleared, so it holds everything else.
  struct Case {
    std::string body;
    std::string expected; // the response's JSON text without extensions
  };
  const std::string call_item = R"({"arguments":"{}","call_id":"c1","name":"f","type":"function_call"})";
  // In the first case, 12 input tokens with 2 cached give tokens_in 10 and cache_read_tokens 2,
  // with 3 reasoning. "Hel" and "lo" make "Hello", skipping the numeric text 7 and the untyped
  // part. Refusals "no" and "pe" make "nope". A message whose content is a string, call h lacking
  // call_id and arguments, and "junk" give nothing. A call with object arguments keeps an empty
  // arguments string. attempts is 0 since no transport counted any.
  const std::vector<Case> cases = {
      // Message text and refusals join across parts; function calls keep their item.
      {R"({"id":"resp_1","model":"gpt-5","status":"completed","output":[{"type":"reasoning","summary":[]},
          {"type":"message","role":"assistant","content":[{"type":"output_text","text":"Hel"},
             {"type":"refusal","refusal":"no"},{"type":"output_text","text":"lo"},{"type":"output_text","text":7},
             {"type":"refusal","refusal":"pe"},{"text":"x"}]},
          {"type":"message","content":"not parts"},)" +
           call_item + R"(,{"type":"function_call","call_id":"c2","name":"g","arguments":{}},
          {"type":"function_call","name":"h"},"junk"],
          "usage":{"input_tokens":12,"input_tokens_details":{"cached_tokens":2},"output_tokens":5,
             "output_tokens_details":{"reasoning_tokens":3}}})",
       R"({"schema_version":"1","id":"resp_1","model":"gpt-5","output":{"content":"Hello","tool_calls":[)"
       R"({"id":"c1","name":"f","arguments":"{}","extensions":{"openai_responses":)" +
           call_item +
           R"(}},{"id":"c2","name":"g","arguments":"","extensions":{"openai_responses":)"
           R"({"arguments":{},"call_id":"c2","name":"g","type":"function_call"}}}],"refusal":"nope"},)"
           R"("finish_reason":"tool_calls","usage":)" +
           usage_text(10, 5, 2, 3, 0, "success") + "}"},
      // A refusal alone; no id, no model: the request's model.
      {R"({"status":"completed","output":[{"type":"message","content":[{"type":"refusal","refusal":"no"}]}]})",
       R"({"schema_version":"1","model":"req-model","output":{"refusal":"no"},"finish_reason":"stop","usage":{)"
       R"("tokens_in":0,"tokens_out":0,"cache_creation_tokens":0,"cache_read_tokens":0,"completeness":"final",)"
       R"("basis":"provider_reported","attempts":0,"outcome":"success"}})"},
  };
  for (const auto& c : cases) {
    // usage enters the decoder as parsed from the same body, and "req-model" is used when the
    // answer names no model. In the second case, with no usage, the counts are zero and
    // reasoning_included is left out.
    auto r = decode_responses_response(parsed(c.body), transport_usage(c.body), "req-model");
    ASSERT_TRUE(r) << c.body << ": " << r.error().to_string();
    // The untouched body is stored under openai_responses.
    EXPECT_EQ(r->extensions.at("openai_responses"), parsed(c.body)) << "the whole body is kept";
    // Cleared so the expected texts need not repeat the body.
    r->extensions.clear();
    EXPECT_EQ(to_json_text(*r), c.expected) << c.body;
  }
}

TEST(ResponsesDecode, StatusGivesFinishReasonAndOutcome) {
  struct Case {
    std::string fields; // members of the answer besides its output
    std::string output;
    FinishReasonV1 reason;
    std::string outcome;
  };
  const std::string call = R"([{"type":"function_call","call_id":"c","name":"f"}])";
  // A function call in the output makes the finish reason tool_calls even when the answer was cut
  // at max_output_tokens, while the outcome still follows the status. An incomplete reason other
  // than max_output_tokens or content_filter, or none, gives unknown. failed gives outcome error.
  // A status that is missing, unrecognised or not a string gives unknown for both.
  const std::vector<Case> cases = {
      {R"("status":"completed")", "[]", FinishReasonV1::stop, "success"},
      {R"("status":"completed")", call, FinishReasonV1::tool_calls, "success"},
      {R"("status":"incomplete","incomplete_details":{"reason":"max_output_tokens"})", "[]",
       FinishReasonV1::length, "incomplete"},
      {R"("status":"incomplete","incomplete_details":{"reason":"content_filter"})", "[]",
       FinishReasonV1::content_filter, "incomplete"},
      {R"("status":"incomplete","incomplete_details":{"reason":"other"})", "[]", FinishReasonV1::unknown,
       "incomplete"},
      {R"("status":"incomplete","incomplete_details":null)", "[]", FinishReasonV1::unknown, "incomplete"},
      {R"("status":"incomplete","incomplete_details":{"reason":"max_output_tokens"})", call,
       FinishReasonV1::tool_calls, "incomplete"},
      {R"("status":"failed","error":{"message":"x"})", "[]", FinishReasonV1::unknown, "error"},
      {R"("status":"in_progress")", "[]", FinishReasonV1::unknown, "unknown"},
      {R"("status":5)", "[]", FinishReasonV1::unknown, "unknown"},
      {R"("id":"r")", "[]", FinishReasonV1::unknown, "unknown"},
  };
  for (const auto& c : cases) {
    // Joins the fields and the output into one object, e.g. {"status":"completed","output":[]}.
    std::string body = "{" + c.fields + R"(,"output":)" + c.output + "}";
    auto r = decode_responses_response(parsed(body), ParsedUsage{}, "m");
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->finish_reason, c.reason) << body;
    EXPECT_EQ(r->usage.outcome, c.outcome) << body;
  }
  // An empty object, an output that is an object or null, and a body that is not an object all
  // fail alike with a transport error rather than an empty answer.
  for (const char* body : {R"({})", R"({"output":{}})", R"({"output":null})", R"([1])"}) {
    auto r = decode_responses_response(parsed(body), ParsedUsage{}, "m");
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().to_string(), "transport error: OpenAI Responses response has no output array");
  }
}

// ---- Streams ------------------------------------------------------------------

std::vector<std::string> decode(std::deque<StreamItem> items, std::string model = "req-model") {
  // The decoder reads StreamItems from MemoryChunks, and "req-model" is the model reported when no
  // created event names one.
  return drain(decode_responses_stream(std::make_unique<MemoryChunks>(std::move(items)), std::move(model)));
}

// Server-sent events as the Responses API writes them: an "event:" line
// naming the type before each "data:" line.
std::string events(const std::vector<std::string>& payloads) {
  std::string out;
  for (const std::string& p : payloads) {
    // The event name is read from the payload's own type, or left empty when it has no string
    // type.
    auto type = parsed(p).value("type", std::string());
    out += "event: " + type + "\ndata: " + p + "\n\n";
  }
  return out;
}

const std::string kRecorded = events({
    R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_1","object":"response",)"
    R"("model":"gpt-5","status":"in_progress","output":[],"usage":null}})",
    R"({"type":"response.in_progress","sequence_number":1,"response":{"id":"resp_1","status":"in_progress"}})",
    R"({"type":"response.reasoning_summary_text.delta","output_index":0,"summary_index":0,"delta":"think"})",
    R"({"type":"response.output_item.added","output_index":1,"item":{"type":"message","id":"msg_1",)"
    R"("role":"assistant","content":[]}})",
    R"({"type":"response.output_text.delta","output_index":1,"content_index":0,"delta":"Hé"})",
    R"({"type":"response.output_text.delta","output_index":1,"content_index":0,"delta":"llo ✓"})",
    R"({"type":"response.output_text.done","output_index":1,"content_index":0,"text":"Héllo ✓"})",
    R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message"}})",
    R"({"type":"response.output_item.added","output_index":2,"item":{"type":"function_call","id":"fc_1",)"
    R"("call_id":"call_1","name":"get_weather","arguments":""}})",
    R"({"type":"response.function_call_arguments.delta","output_index":2,"delta":"{\"city\":"})",
    R"({"type":"response.function_call_arguments.delta","output_index":2,"delta":"\"Paris\"}"})",
    R"({"type":"response.output_item.done","output_index":2,"item":{"type":"function_call"}})",
    R"({"type":"response.completed","sequence_number":12,"response":{"id":"resp_1","model":"gpt-5",)"
    R"("status":"completed","output":[{"type":"message"},{"type":"function_call","call_id":"call_1",)"
    R"("name":"get_weather","arguments":"{\"city\":\"Paris\"}"}],"usage":{"input_tokens":20,)"
    R"("input_tokens_details":{"cached_tokens":5},"output_tokens":9,"output_tokens_details":)"
    R"({"reasoning_tokens":4},"total_tokens":29}}})",
});

// 20 input tokens with 5 cached give tokens_in 15 and cache_read_tokens 5, with 9 output and 4
// reasoning; a stream reports attempts 1. The message's added, text done and item done events give
// nothing. The function call's item done gives tool_call_end at index 2, its output_index. Usage
// precedes finish, which is tool_calls since a call was streamed.
const std::vector<std::string> kRecordedEvents = {
    R"({"event":"response_start","id":"resp_1","model":"gpt-5"})",
    R"({"event":"reasoning_delta","delta":"think"})",
    R"({"event":"text_delta","delta":"Hé"})",
    R"({"event":"text_delta","delta":"llo ✓"})",
    R"({"event":"tool_call_start","index":2,"id":"call_1","name":"get_weather"})",
    R"({"event":"tool_call_arguments_delta","index":2,"delta":"{\"city\":"})",
    R"({"event":"tool_call_arguments_delta","index":2,"delta":"\"Paris\"}"})",
    R"({"event":"tool_call_end","index":2})",
    R"({"event":"usage","usage":)" + usage_text(15, 9, 5, 4, 1, "success") + "}",
    R"({"event":"finish","reason":"tool_calls"})",
};

// Every split of the recorded stream must give exactly kRecordedEvents, first as one chunk, then
// one byte at a time.
TEST(ResponsesStream, RecordedStreamHoweverItIsCut) {
  EXPECT_EQ(decode(cut(kRecorded, {})), kRecordedEvents);
  EXPECT_EQ(decode(byte_by_byte(kRecorded)), kRecordedEvents);
  // Inside a "data:" prefix and inside a multi-byte character.
  std::size_t data = kRecorded.find("data:") + 2;
  // The cut two bytes into the first "data:" lands inside the prefix. "é" is two bytes in UTF-8,
  // so +1 splits it.
  std::size_t accent = kRecorded.find("é") + 1;
  // "✓" is three bytes in UTF-8, so +2 cuts before its last byte.
  std::size_t check = kRecorded.find("✓") + 2;
  EXPECT_EQ(decode(cut(kRecorded, {data, accent, check})), kRecordedEvents);
  // Every fifth offset, paired with a cut at a third of it, moves two cuts across the whole
  // stream.
  for (std::size_t at = 1; at < kRecorded.size(); at += 5)
    ASSERT_EQ(decode(cut(kRecorded, {at / 3, at})), kRecordedEvents) << "cut at " << at / 3 << "," << at;
}

TEST(ResponsesStream, EventSequences) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  // What a created event for id r and model gpt-5 decodes to.
  const std::string start = R"({"event":"response_start","id":"r","model":"gpt-5"})";
  // The payload that yields start; several cases open with it.
  const std::string created = R"({"type":"response.created","response":{"id":"r","model":"gpt-5"}})";
  // Sent when no terminal event came or its status gives no reason, e.g. a bare response.completed
  // with no response object, which also reports no usage.
  const std::string unknown_finish = R"({"event":"finish","reason":"unknown"})";
  // A created event with id 7 restarts with a null id and the request's model. A numeric delta
  // gives nothing, but an empty reasoning delta is still sent. A function call item without a name
  // gives no start, and its item done no end. A delta at output_index -2 comes out at index 0.
  // 4294967299 is 2^32 + 3 and comes out as index 3.
  const std::vector<Case> cases = {
      {"a delta before any start starts without id, with the request's model",
       testing::sse({R"({"type":"response.output_text.delta","delta":"a"})",
                     R"({"type":"response.refusal.delta","delta":""})",
                     R"({"type":"response.completed","response":{"status":"completed","output":[]}})"}),
       {R"({"event":"response_start","id":null,"model":"req-model"})",
        R"({"event":"text_delta","delta":"a"})", R"({"event":"refusal_delta","delta":""})",
        R"({"event":"finish","reason":"stop"})"}},
      {"each created event starts again; odd deltas and items give nothing",
       testing::sse(
           {created, R"({"type":"response.created","response":{"id":7}})",
            R"({"type":"response.output_text.delta","delta":5})",
            R"({"type":"response.reasoning_summary_text.delta","delta":""})",
            R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message"}})",
            R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","call_id":"c"}})",
            R"({"type":"response.output_item.done","output_index":1})", R"({"type":7})", R"({"delta":"x"})",
            R"({"type":"response.function_call_arguments.delta","output_index":-2,"delta":""})"}),
       {start, R"({"event":"response_start","id":null,"model":"req-model"})",
        R"({"event":"reasoning_delta","delta":""})",
        R"({"event":"tool_call_arguments_delta","index":0,"delta":""})", unknown_finish}},
      {"a stream without a terminal event finishes unknown and leaves its calls open",
       testing::sse({created, R"({"type":"response.output_item.added","output_index":4294967299,"item":)"
                              R"({"type":"function_call","call_id":"c","name":"f"}})"}),
       {start, R"({"event":"tool_call_start","index":3,"id":"c","name":"f"})", unknown_finish}},
      {"an incomplete answer closes its calls in index order and reports them",
       testing::sse(
           {created,
            R"({"type":"response.output_item.added","output_index":3,"item":{"type":"function_call","call_id":"b","name":"g"}})",
            R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","call_id":"a","name":"f"}})",
            R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":)"
            R"({"reason":"max_output_tokens"},"usage":{"input_tokens":3,"output_tokens":2}}})"}),
       {start, R"({"event":"tool_call_start","index":3,"id":"b","name":"g"})",
        R"({"event":"tool_call_start","index":1,"id":"a","name":"f"})",
        R"({"event":"usage","usage":)" + usage_text(3, 2, 0, std::nullopt, 1, "incomplete") + "}",
        R"({"event":"tool_call_end","index":1})", R"({"event":"tool_call_end","index":3})",
        R"({"event":"finish","reason":"tool_calls"})"}},
      {"an incomplete answer without calls was cut by its length",
       testing::sse({created,
                     R"({"type":"response.incomplete","response":{"status":"incomplete",)"
                     R"("incomplete_details":{"reason":"max_output_tokens"},"usage":{"output_tokens":1}}})"}),
       {start, R"({"event":"usage","usage":)" + usage_text(0, 1, 0, std::nullopt, 1, "incomplete") + "}",
        R"({"event":"finish","reason":"length"})"}},
      {"the outcome follows the event type, the finish reason the answer's status",
       testing::sse({created,
                     R"({"type":"response.completed","response":{"status":"incomplete",)"
                     R"("incomplete_details":{"reason":"content_filter"},"usage":{"output_tokens":1}}})"}),
       {start, R"({"event":"usage","usage":)" + usage_text(0, 1, 0, std::nullopt, 1, "success") + "}",
        R"({"event":"finish","reason":"content_filter"})"}},
      {"a failed answer without usage; decoding goes on after a finish",
       testing::sse(
           {created, R"({"type":"response.failed","response":{"status":"failed","usage":null,"output":5}})",
            R"({"type":"response.output_text.delta","delta":"late"})", R"({"type":"response.completed"})"}),
       {start,
        R"({"event":"usage","usage":{"tokens_in":0,"tokens_out":0,"cache_creation_tokens":0,)"
        R"("cache_read_tokens":0,"reasoning_included":true,"completeness":"final","basis":"provider_reported",)"
        R"("attempts":1,"outcome":"error"}})",
        unknown_finish, R"({"event":"text_delta","delta":"late"})", unknown_finish}},
      {"other lines are skipped; a last line without a line feed still counts",
       ": keep-alive\nevent: response.created\ndata: {not json\ndata:\ndata: [DONE]\r\n\n" +
           std::string("data: ") + created +
           "\r\n\r\ndata: " + R"({"type":"response.completed","response":{"status":"completed"}})",
       {start, R"({"event":"finish","reason":"stop"})"}},
  };
  for (const auto& c : cases) {
    // Each case first as one chunk; the last case's CRLF endings decode like plain line feeds.
    EXPECT_EQ(decode(cut(c.text, {})), c.expected) << c.name;
    // Then every seventh offset is paired with a cut at half of it.
    for (std::size_t at = 1; at < c.text.size(); at += 7)
      ASSERT_EQ(decode(cut(c.text, {at / 2, at})), c.expected) << c.name << " cut at " << at / 2 << "," << at;
  }
}

TEST(ResponsesStream, ErrorEventsEndTheStream) {
  const std::string created = R"({"type":"response.created","response":{"id":"r","model":"gpt-5"}})";
  const std::string never = R"({"type":"response.output_text.delta","delta":"never"})";
  // The message is chosen in this order: a string error.message, a non-empty string error, the
  // top-level message, then a fixed text. When error is an object, the top-level message is not
  // consulted, so a numeric error.message gives the fixed text despite "top".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"error","error":{"message":"boom","code":"server_error"},"message":"top"})", "boom"},
      {R"({"type":"error","code":"x","message":"top"})", "top"},
      {R"({"type":"error","error":"text","message":"top"})", "text"},
      {R"({"type":"error","error":"","message":"top"})", "top"},
      {R"({"type":"error","error":{"message":5},"message":"top"})", "OpenAI Responses stream error"},
      {R"({"type":"error","message":null})", "OpenAI Responses stream error"},
      {R"({"type":"error"})", "OpenAI Responses stream error"},
  };
  for (const auto& [error, message] : cases) {
    // The created event still yields its start. The error ends the stream with no finish, and the
    // delta after it is never decoded.
    EXPECT_EQ(decode(cut(testing::sse({created, error, never}), {})),
              (std::vector<std::string>{R"({"event":"response_start","id":"r","model":"gpt-5"})",
                                        "error: transport error: " + message}))
        << error;
  }
}

TEST(ResponsesStream, TransportErrorsAndTheLineLimit) {
  const std::string start = R"({"event":"response_start","id":"r","model":"gpt-5"})";
  const std::string created =
      testing::sse({R"({"type":"response.created","response":{"id":"r","model":"gpt-5"}})"});
  // A transport failure between chunks ends decoding the same way: its error is reported and the
  // bytes after it are not read.
  std::deque<StreamItem> items;
  items.emplace_back(bytes_chunk(created));
  items.emplace_back(unexpected(ProviderError::transport("connection reset")));
  items.emplace_back(bytes_chunk(testing::sse({R"({"type":"response.output_text.delta","delta":"never"})"})));
  EXPECT_EQ(decode(std::move(items)),
            (std::vector<std::string>{start, "error: transport error: connection reset"}));

  // 8 MiB of an unfinished line are still accepted; one byte more is not.
  std::string limit(kMaxPendingLine, 'x');
  EXPECT_EQ(decode(cut(limit, {})), std::vector<std::string>{R"({"event":"finish","reason":"unknown"})"});
  std::deque<StreamItem> over;
  // created ends with a line feed, so the pending line is the x run alone. The next chunk's single
  // y takes it one byte past the limit and ends the stream with an error before any later event.
  over.emplace_back(bytes_chunk(created + limit));
  over.emplace_back(bytes_chunk("y"));
  over.emplace_back(bytes_chunk(testing::sse({R"({"type":"response.output_text.delta","delta":"never"})"})));
  EXPECT_EQ(
      decode(std::move(over)),
      (std::vector<std::string>{
          start, "error: transport error: upstream stream exceeded 8388608 bytes with no line boundary"}));
}

TEST(ResponsesStream, SniffedUsageWhenNoEventCarriedIt) {
  // Usage that the final chunk carries beside the event bytes. Both chunks carry 2, which becomes
  // attempts in every usage event below.
  ParsedUsage sniffed;
  sniffed.tokens_in = 5;
  sniffed.tokens_out = 6;
  sniffed.reasoning_tokens = 2;
  sniffed.reasoning_included = true;
  const std::string start = R"({"event":"response_start","id":"r","model":"gpt-5"})";
  const std::string created = R"({"type":"response.created","response":{"id":"r","model":"gpt-5"}})";
  // When a terminal event came, its finish is sent first and the sniffed usage after it at the end
  // of the stream. With no terminal event, the sniffed usage precedes the unknown finish.
  auto with_final = [&](const std::vector<std::string>& payloads) {
    std::deque<StreamItem> items;
    items.emplace_back(bytes_chunk(testing::sse(payloads), 2));
    items.emplace_back(end_chunk(sniffed, 2));
    return decode(std::move(items));
  };
  // A stream cut short never said how it went: the sniffed usage reports
  // an unknown outcome, not success.
  EXPECT_EQ(with_final({created}),
            (std::vector<std::string>{
                start, R"({"event":"usage","usage":)" + usage_text(5, 6, 0, 2, 2, "unknown") + "}",
                R"({"event":"finish","reason":"unknown"})"}));
  // A terminal event without usage lends its outcome to the sniffed usage.
  EXPECT_EQ(
      with_final({created, R"({"type":"response.failed","response":{"status":"failed"}})"}),
      (std::vector<std::string>{start, R"({"event":"finish","reason":"unknown"})",
                                R"({"event":"usage","usage":)" + usage_text(5, 6, 0, 2, 2, "error") + "}"}));
  // Usage the terminal event carried is reported once.
  auto once = with_final({created, R"({"type":"response.completed","response":{"status":"completed",)"
                                   R"("usage":{"input_tokens":1,"output_tokens":1}}})"});
  // The terminal event's 1/1 is reported and the sniffed 5/6 is not, while attempts still come
  // from the chunks.
  EXPECT_EQ(once,
            (std::vector<std::string>{
                start, R"({"event":"usage","usage":)" + usage_text(1, 1, 0, std::nullopt, 2, "success") + "}",
                R"({"event":"finish","reason":"stop"})"}));
}

// ---- The ChatGPT profile's aggregation ------------------------------------------

Result<ChatResponseV1, ProviderError> aggregate(std::deque<ChatStreamItem> items) {
  // Wraps contract events in MemoryEvents; "req-model" is the model used when no ResponseStart
  // arrives.
  return run_sync(aggregate_responses_stream(std::make_unique<MemoryEvents>(std::move(items)), "req-model"));
}

// Moves each event into a stream item, so a test can append error items by hand afterwards.
std::deque<ChatStreamItem> events_of(std::vector<ChatStreamEventV1> events) {
  std::deque<ChatStreamItem> items;
  for (auto& e : events)
    items.emplace_back(std::move(e));
  return items;
}

TEST(ResponsesAggregate, OneResponseFromTheEvents) {
  using E = ChatStreamEventV1;
  // This usage passes through unchanged: tokens_in 4, attempts 2 and outcome incomplete appear as
  // given.
  UsageV2 usage;
  usage.tokens_in = 4;
  usage.completeness = UsageCompleteness::final;
  usage.attempts = 2;
  usage.outcome = "incomplete";
  // "Hel"+"lo" is "Hello", "n"+"o" is "no", and reasoning is dropped. Call 1 collects {"y" and :2}
  // into {"y":2} across other events, while the delta for never-started index 5 is lost. Events
  // after Finish still count: the second start for index 0 replaces a/f with a2/f2 and empty
  // arguments. Calls come out by index, 0 before 1, and finish stays length despite the calls.
  auto r = aggregate(events_of({
      E{E::ResponseStart{"resp_1", "gpt-5"}},
      E{E::ReasoningDelta{"ignored"}},
      E{E::TextDelta{"Hel"}},
      E{E::RefusalDelta{"n"}},
      E{E::ToolCallStart{1, "b", "g"}},
      E{E::ToolCallArgumentsDelta{1, "{\"y\""}},
      E{E::ToolCallStart{0, "a", "f"}},
      E{E::ToolCallArgumentsDelta{5, "lost"}},
      E{E::ToolCallArgumentsDelta{1, ":2}"}},
      E{E::ToolCallEnd{1}},
      E{E::TextDelta{"lo"}},
      E{E::RefusalDelta{"o"}},
      E{E::Usage{usage}},
      E{E::Finish{FinishReasonV1::length}},
      // A restarted call replaces the first.
      E{E::ToolCallStart{0, "a2", "f2"}},
  }));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(
      to_json_text(*r),
      R"({"schema_version":"1","id":"resp_1","model":"gpt-5","output":{"content":"Hello","tool_calls":[)"
      R"({"id":"a2","name":"f2","arguments":""},{"id":"b","name":"g","arguments":"{\"y\":2}"}],"refusal":"no"},)"
      R"("finish_reason":"length","usage":{"tokens_in":4,"tokens_out":0,"cache_creation_tokens":0,)"
      R"("cache_read_tokens":0,"completeness":"final","basis":"provider_reported","attempts":2,)"
      R"("outcome":"incomplete"},"extensions":{"openai_responses":{"transport":"chatgpt_codex_stream_aggregate"}}})");

  // Nothing streamed: the request's model, no usage known.
  auto empty = aggregate({});
  // With no events there is no id or finish reason, and the model is the request's. output is
  // empty, and usage is zeros with completeness unavailable and attempts 0.
  ASSERT_TRUE(empty);
  EXPECT_EQ(to_json_text(*empty),
            R"({"schema_version":"1","model":"req-model","output":{},"usage":{"tokens_in":0,"tokens_out":0,)"
            R"("cache_creation_tokens":0,"cache_read_tokens":0,"completeness":"unavailable",)"
            R"("basis":"provider_reported","attempts":0},)"
            R"("extensions":{"openai_responses":{"transport":"chatgpt_codex_stream_aggregate"}}})");
}

TEST(ResponsesAggregate, ErrorsEndTheCall) {
  using E = ChatStreamEventV1;
  auto items = events_of({E{E::ResponseStart{"r", "m"}}, E{E::TextDelta{"partial"}}});
  // The first error item ends aggregation with that error, of the same kind. The partial text is
  // not returned and the later delta is not read.
  items.emplace_back(unexpected(ProviderError::rate_limited()));
  items.emplace_back(E{E::TextDelta{"never"}});
  auto r = aggregate(std::move(items));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<ProviderError::RateLimited>());

  // An Error event in the stream also fails the call, as a transport error carrying its message;
  // the code does not appear in the text.
  ProviderErrorV1 event_error;
  event_error.code = "server_error";
  event_error.message = "backend failed";
  auto e =
      aggregate(events_of({E{E::TextDelta{"partial"}}, E{E::Error{event_error}}, E{E::TextDelta{"never"}}}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "transport error: backend failed");
}

} // namespace
} // namespace korvel
