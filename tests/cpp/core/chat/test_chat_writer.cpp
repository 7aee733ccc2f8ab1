// Writing contract documents: exact texts, left-out rules, key order, float
// form and string escaping; conversions to in-memory JSON values.
#include "core/chat/reader.h"
#include "core/chat/to_json_value.h"
#include "core/chat/writer.h"
#include "core/json/json_doc.h"
#include "core/json/json_number.h"
#include "core/json/json_value.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace korvel {
namespace {

// format_f64 writes the shortest digits that read back to the same double, and always includes a
// fraction or an exponent. Values from 0.00001 up to 1e15 are written in plain decimal, and values
// outside that band take an exponent with no "+" and no leading zeros: 1e15 stays plain while 1e16
// becomes "1e16", and 0.00001 stays plain while 0.000001 becomes "1e-6". Non-finite values become
// "null".
TEST(ChatWriter, FloatsTakeTheShortestFormWithAFractionOrExponent) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases{
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {12.34, "12.34"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {123456789012345678.0, "1.2345678901234568e17"},
      {1e300, "1e300"},
      {DBL_MAX, "1.7976931348623157e308"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      // JSON has no NaN or infinity.
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& [v, expected] : cases)
    EXPECT_EQ(format_f64(v), expected) << expected;
}

TEST(ChatWriter, FloatsReadBackExactly) {
  std::mt19937_64 rng(7);
  // Random 64-bit patterns reach every class of double, including subnormals and negative zero.
  // Non-finite patterns are skipped because they are written as null.
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string text = format_f64(v);
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    double back = std::strtod(text.c_str(), nullptr);
    // Comparing bytes rather than values tells -0.0 from 0.0, so the sign of zero must survive the
    // round trip.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
}

TEST(ChatWriter, StringsAreEscapedOnlyWhereJsonRequires) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f\xC3\xA9\xE2\x80\xA8", "\"/\x7f\xC3\xA9\xE2\x80\xA8\""},
  };
  for (const auto& [s, expected] : cases)
    EXPECT_EQ(json::debug_quoted(s), expected);
}

// Sets every optional member, so the full-usage text shows each member's key and its fixed
// position.
UsageV2 full_usage() {
  UsageV2 u;
  u.tokens_in = 10;
  u.tokens_out = 20;
  u.cache_creation_tokens = 3;
  u.cache_read_tokens = 4;
  u.audio_input_tokens = 5;
  u.audio_output_tokens = 6;
  u.reasoning_tokens = 7;
  u.reasoning_included = true;
  u.accepted_prediction_tokens = 8;
  u.rejected_prediction_tokens = 9;
  u.completeness = UsageCompleteness::final;
  u.basis = UsageBasis::estimated;
  u.attempts = 2;
  u.outcome = "success";
  u.upstream_request_id = "req_1";
  u.duration_ms = 1500;
  u.duration_source = LatencySource::origin;
  u.time_to_first_token_ms = 200;
  u.time_to_first_token_source = LatencySource::boundary;
  return u;
}

// The text of a default UsageV2. The four token counters, completeness, basis and attempts
// (default 1) are always written, while unset optional members are left out.
constexpr const char* kDefaultUsage =
    R"({"tokens_in":0,"tokens_out":0,"cache_creation_tokens":0,"cache_read_tokens":0,)"
    R"("completeness":"unavailable","basis":"provider_reported","attempts":1})";

TEST(ChatWriter, UsageV2) {
  // Member order is fixed by the writer, not by which fields are set.
  EXPECT_EQ(to_json_text(UsageV2{}), kDefaultUsage);
  EXPECT_EQ(
      to_json_text(full_usage()),
      R"({"tokens_in":10,"tokens_out":20,"cache_creation_tokens":3,"cache_read_tokens":4,)"
      R"("audio_input_tokens":5,"audio_output_tokens":6,"reasoning_tokens":7,"reasoning_included":true,)"
      R"("accepted_prediction_tokens":8,"rejected_prediction_tokens":9,"completeness":"final",)"
      R"("basis":"estimated","attempts":2,"outcome":"success","upstream_request_id":"req_1",)"
      R"("duration_ms":1500,"duration_source":"origin","time_to_first_token_ms":200,)"
      R"("time_to_first_token_source":"boundary"})");
}

TEST(ChatWriter, ContentPartsAndMessageContent) {
  using P = ContentPart;
  // The "type" tag is written first, followed by the members in a fixed order. Absent optional
  // members are left out, so an empty File gives just {"type":"file"}.
  const std::vector<std::pair<ContentPart, std::string>> parts{
      {{P::Text{"hi"}}, R"({"type":"text","text":"hi"})"},
      {{P::ImageUrl{"u", std::nullopt}}, R"({"type":"image_url","image_url":"u"})"},
      {{P::ImageUrl{"u", "high"}}, R"({"type":"image_url","image_url":"u","detail":"high"})"},
      {{P::InputAudio{"QQ", "mp3"}}, R"({"type":"input_audio","data":"QQ","format":"mp3"})"},
      {{P::File{}}, R"({"type":"file"})"},
      {{P::File{"id", "data", "a.pdf"}},
       R"({"type":"file","file_id":"id","file_data":"data","filename":"a.pdf"})"},
  };
  for (const auto& [part, expected] : parts) {
    EXPECT_EQ(to_json_text(part), expected);
    // The in-memory form has the same members (sorted, as every value holds them).
    EXPECT_EQ(to_json_value(part), JsonValue::parse(expected)) << expected;
  }
  // The string form writes a bare JSON string. The parts form writes an array, and an empty parts
  // list gives "[]" rather than a string.
  EXPECT_EQ(to_json_text(MessageContent{"a\"b"}), R"("a\"b")");
  MessageContent two{std::vector<ContentPart>{{P::Text{"a"}}, {P::File{}}}};
  EXPECT_EQ(to_json_text(two), R"([{"type":"text","text":"a"},{"type":"file"}])");
  EXPECT_EQ(to_json_value(std::get<MessageContent::Parts>(two.value)),
            JsonValue::parse(R"([{"type":"text","text":"a"},{"type":"file"}])"));
  EXPECT_EQ(to_json_text(MessageContent{std::vector<ContentPart>{}}), "[]");
}

TEST(ChatWriter, ResponseLeavesOutAbsentKeys) {
  // A bare response always carries schema_version "1", model, output and usage. Its id,
  // finish_reason and extensions are left out when unset, and an empty output is written as {}.
  ChatResponseV1 bare;
  bare.model = "m";
  EXPECT_EQ(to_json_text(AssistantOutputV1{}), "{}");
  EXPECT_EQ(to_json_text(bare),
            std::string(R"({"schema_version":"1","model":"m","output":{},"usage":)") + kDefaultUsage + "}");

  ChatResponseV1 full;
  full.id = "resp_1";
  full.model = "m";
  full.output.content = MessageContent{"hello"};
  // The first call has an empty extensions map, so no "extensions" key is written for it. The
  // second call's empty arguments string is still written. Its nested extension values come out
  // key-sorted, and 1.0 keeps its float form.
  full.output.tool_calls = {
      ToolCallV1{"c1", "f", R"({"a":1})", {}},
      ToolCallV1{"c2", "g", "", JsonMap{{"z", 1}, {"k", JsonValue::parse(R"({"y":1,"x":2})")}}}};
  full.output.refusal = "no";
  full.finish_reason = FinishReasonV1::tool_calls;
  full.usage.tokens_in = 1;
  full.extensions = JsonMap{{"openai", JsonValue::parse(R"({"b":1.0,"a":[2,-3]})")}, {"reasoning", "r"}};
  EXPECT_EQ(to_json_text(full),
            std::string(R"({"schema_version":"1","id":"resp_1","model":"m","output":{"content":"hello",)"
                        R"("tool_calls":[{"id":"c1","name":"f","arguments":"{\"a\":1}"},)"
                        R"({"id":"c2","name":"g","arguments":"","extensions":{"k":{"x":2,"y":1},"z":1}}],)"
                        R"("refusal":"no"},"finish_reason":"tool_calls","usage":{"tokens_in":1,)") +
                std::string(kDefaultUsage).substr(std::strlen(R"({"tokens_in":0,)")) +
                R"(,"extensions":{"openai":{"a":[2,-3],"b":1.0},"reasoning":"r"}})");
}

TEST(ChatWriter, FinishReasons) {
  // Each finish reason is written as its snake_case name inside quotes.
  const std::vector<std::pair<FinishReasonV1, std::string>> cases{
      {FinishReasonV1::stop, "stop"},
      {FinishReasonV1::length, "length"},
      {FinishReasonV1::tool_calls, "tool_calls"},
      {FinishReasonV1::content_filter, "content_filter"},
      {FinishReasonV1::function_call, "function_call"},
      {FinishReasonV1::unknown, "unknown"},
  };
  for (const auto& [v, s] : cases)
    EXPECT_EQ(to_json_text(v), "\"" + s + "\"");
}

TEST(ChatWriter, StreamEvents) {
  using E = ChatStreamEventV1;
  // The fields are code, message, retryable, http_status, provider, request_id and details, as the
  // error text below confirms.
  ProviderErrorV1 err{"rate_limited", "rate limited (429)", true, 429, "openai", std::nullopt, {}};
  UsageV2 usage;
  usage.completeness = UsageCompleteness::partial;
  const std::vector<std::pair<ChatStreamEventV1, std::string>> cases{
      {{E::ResponseStart{std::nullopt, "m"}}, R"({"event":"response_start","id":null,"model":"m"})"},
      {{E::ResponseStart{"r1", "m"}}, R"({"event":"response_start","id":"r1","model":"m"})"},
      {{E::TextDelta{"he"}}, R"({"event":"text_delta","delta":"he"})"},
      {{E::ReasoningDelta{"th"}}, R"({"event":"reasoning_delta","delta":"th"})"},
      {{E::RefusalDelta{"no"}}, R"({"event":"refusal_delta","delta":"no"})"},
      {{E::ToolCallStart{0, "c1", "f"}}, R"({"event":"tool_call_start","index":0,"id":"c1","name":"f"})"},
      {{E::ToolCallArgumentsDelta{4294967295u, "{\"a"}},
       R"({"event":"tool_call_arguments_delta","index":4294967295,"delta":"{\"a"})"},
      {{E::ToolCallEnd{1}}, R"({"event":"tool_call_end","index":1})"},
      {{E::Usage{usage}},
       R"({"event":"usage","usage":{"tokens_in":0,"tokens_out":0,"cache_creation_tokens":0,)"
       R"("cache_read_tokens":0,"completeness":"partial","basis":"provider_reported","attempts":1}})"},
      {{E::Finish{FinishReasonV1::length}}, R"({"event":"finish","reason":"length"})"},
      {{E::Error{err}},
       R"j({"event":"error","error":{"code":"rate_limited","message":"rate limited (429)","retryable":true,)j"
       R"j("http_status":429,"provider":"openai"}})j"},
  };
  for (const auto& [event, expected] : cases)
    EXPECT_EQ(to_json_text(event), expected);
}

TEST(ChatWriter, ProviderError) {
  // With http_status, provider and request_id unset and details empty, only code, message and
  // retryable are written.
  EXPECT_EQ(to_json_text(ProviderErrorV1{"transport_error", "transport error: x", true, {}, {}, {}, {}}),
            R"({"code":"transport_error","message":"transport error: x","retryable":true})");
  ProviderErrorV1 up{"upstream_error",
                     "upstream status 404: not\nfound",
                     false,
                     404,
                     "p",
                     "abc",
                     JsonMap{{"upstream_body", "not\nfound"}}};
  EXPECT_EQ(
      to_json_text(up),
      R"({"code":"upstream_error","message":"upstream status 404: not\nfound","retryable":false,)"
      R"("http_status":404,"provider":"p","request_id":"abc","details":{"upstream_body":"not\nfound"}})");
}

TEST(ChatWriter, Descriptors) {
  // In the bare descriptor, the unset aliases, token limits, endpoint_url and extensions are left
  // out. The default_temperature of 1 is written as 1.0, and all nine capability booleans are
  // always written.
  ModelDescriptorV1 bare{.id = "m1"};
  bare.default_temperature = 1;
  const std::string caps_none =
      R"({"streaming":false,"tools":false,"parallel_tool_calls":false,"vision":false,"audio_input":false,)"
      R"("file_input":false,"structured_output":false,"reasoning":false,"prompt_cache_usage":false})";
  EXPECT_EQ(to_json_text(bare), R"({"id":"m1","default_temperature":1.0,"capabilities":)" + caps_none + "}");

  // The designated capabilities initializer sets two flags, and the writer fills the other seven
  // as false.
  ModelDescriptorV1 full{"m2",        {"alias"},
                         128000,      4096,
                         0.7,         {.streaming = true, .prompt_cache_usage = true},
                         "https://x", JsonMap{{"display_name", "M2"}}};
  const std::string full_text =
      R"({"id":"m2","aliases":["alias"],"max_input_tokens":128000,"max_output_tokens":4096,)"
      R"("default_temperature":0.7,"capabilities":{"streaming":true,"tools":false,"parallel_tool_calls":false,)"
      R"("vision":false,"audio_input":false,"file_input":false,"structured_output":false,"reasoning":false,)"
      R"("prompt_cache_usage":true},"endpoint_url":"https://x","extensions":{"display_name":"M2"}})";
  EXPECT_EQ(to_json_text(full), full_text);
  // Lists are written with comma separators and no spaces, and an empty list gives "[]".
  EXPECT_EQ(to_json_text(std::vector<ModelDescriptorV1>{}), "[]");
  EXPECT_EQ(to_json_text(std::vector<ModelDescriptorV1>{full, full}),
            "[" + full_text + "," + full_text + "]");

  ProviderDescriptorV1 p;
  p.slug = "ollama";
  p.endpoint_family = EndpointFamilyV1::ollama_chat;
  p.base_url = "http://127.0.0.1:11434";
  // schema_version leads the provider text, and aliases are only written once they are set.
  EXPECT_EQ(to_json_text(p), R"({"schema_version":"1","slug":"ollama","endpoint_family":"ollama_chat",)"
                             R"("base_url":"http://127.0.0.1:11434","capabilities":)" +
                                 caps_none + "}");
  p.aliases = {"local"};
  p.models = {full};
  p.extensions = JsonMap{{"header_options", JsonValue::object()}};
  // The set aliases go between slug and endpoint_family. Models and extensions follow
  // capabilities, and an empty JSON object value is written as {}.
  EXPECT_EQ(to_json_text(p),
            R"({"schema_version":"1","slug":"ollama","aliases":["local"],)"
            R"("endpoint_family":"ollama_chat","base_url":"http://127.0.0.1:11434","capabilities":)" +
                caps_none + R"(,"models":[)" + full_text + R"(],"extensions":{"header_options":{}}})");
}

TEST(ChatWriter, GenericValues) {
  // Both the signed and the unsigned integer kinds print exactly, 2.0 keeps its ".0" and NaN
  // becomes null. Object keys are sorted bytewise, so "Z" precedes "a" and the multibyte "é" sorts
  // last. That character is written raw, not escaped.
  const std::vector<std::pair<JsonValue, std::string>> cases{
      {nullptr, "null"},
      {true, "true"},
      {-5, "-5"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {2.0, "2.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {"s\u00e9\n", "\"s\u00e9\\n\""},
      {JsonValue::array(), "[]"},
      {JsonValue::object(), "{}"},
      {JsonValue::parse(R"({"b":[{"d":1,"c":[]}],"a":{},"\u00e9":0,"Z":null})"),
       R"({"Z":null,"a":{},"b":[{"c":[],"d":1}],"é":0})"},
  };
  for (const auto& [v, expected] : cases) {
    std::string out;
    // append_json_value appends to the string passed in, so out must start empty for an exact
    // comparison.
    append_json_value(out, v);
    EXPECT_EQ(out, expected);
  }
}

TEST(ChatWriter, DeepValuesBuiltInCodeAreWrittenWithoutRecursion) {
  constexpr std::size_t kDepth = 100000;
  // The initial array plus 99999 wrappings gives kDepth levels. Moving each value in avoids
  // copying the growing tree. This depth is built in code, so it never passes through the reader's
  // nesting cap.
  JsonValue v = JsonValue::array();
  for (std::size_t i = 1; i < kDepth; ++i)
    v = JsonValue::array({std::move(v)});
  std::string out;
  append_json_value(out, v);
  EXPECT_EQ(out, std::string(kDepth, '[') + std::string(kDepth, ']'));
}

TEST(ChatWriter, ReadMapsAreWrittenInKeyOrder) {
  // Extension values that were read come back key-sorted. 1e2 was read as a float, so it is
  // written as 100.0, while -0.0 keeps its sign and 2.50 shortens to 2.5.
  auto r =
      parse_chat_request(R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"1","name":"f",)"
                         R"("arguments":"{}","extensions":{"b":{"y":1,"x":2.50},"a":[1e2,-0.0,7]}}]}]})");
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto& call = std::get<ChatMessageV1::Assistant>(r->messages[0].value).tool_calls[0];
  EXPECT_EQ(
      to_json_text(call),
      R"({"id":"1","name":"f","arguments":"{}","extensions":{"a":[100.0,-0.0,7],"b":{"x":2.5,"y":1}}})");
}

TEST(ChatWriter, ToJsonValueConversions) {
  // to_json_value drops an absent description and an absent strict. It keeps null parameters as a
  // null value and keeps a false strict.
  ToolDefinitionV1 bare{"f", std::nullopt, JsonValue::parse(R"({"type":"object"})"), std::nullopt};
  EXPECT_EQ(to_json_value(bare), JsonValue::parse(R"({"name":"f","parameters":{"type":"object"}})"));
  ToolDefinitionV1 full{"g", "does g", nullptr, false};
  EXPECT_EQ(to_json_value(full),
            JsonValue::parse(R"({"name":"g","description":"does g","parameters":null,"strict":false})"));
  EXPECT_EQ(to_json_value(std::vector<ToolDefinitionV1>{bare, full}),
            JsonValue::array({to_json_value(bare), to_json_value(full)}));

  // Metadata converts to an object holding only the fields that are set, so a default value gives
  // an empty object.
  EXPECT_EQ(to_json_value(RequestMetadataV1{}), JsonValue::object());
  RequestMetadataV1 meta;
  meta.run_id = "r";
  meta.trace_context = "t";
  EXPECT_EQ(to_json_value(meta), JsonValue::parse(R"({"run_id":"r","trace_context":"t"})"));

  // Capabilities convert with all nine booleans present, whichever flags are set.
  EXPECT_EQ(to_json_value(ProviderCapabilitiesV1{.vision = true}),
            JsonValue::parse(R"({"streaming":false,"tools":false,"parallel_tool_calls":false,"vision":true,)"
                             R"("audio_input":false,"file_input":false,"structured_output":false,)"
                             R"("reasoning":false,"prompt_cache_usage":false})"));
  EXPECT_EQ(to_json_value(UsageCompleteness::unavailable), JsonValue("unavailable"));
  EXPECT_EQ(to_json_value(UsageBasis::provider_reported), JsonValue("provider_reported"));
}

TEST(ChatWriter, EnumerationStrings) {
  EXPECT_EQ(to_json_text(UsageCompleteness::final), R"("final")");
  EXPECT_EQ(to_json_text(UsageCompleteness::partial), R"("partial")");
  EXPECT_EQ(to_json_text(UsageBasis::estimated), R"("estimated")");
  EXPECT_EQ(to_json_text(LatencySource::origin), R"("origin")");
  // Each endpoint family is written as its own name inside quotes.
  const std::vector<std::pair<EndpointFamilyV1, std::string>> families{
      {EndpointFamilyV1::openai_chat_completions, "openai_chat_completions"},
      {EndpointFamilyV1::openai_responses, "openai_responses"},
      {EndpointFamilyV1::anthropic_messages, "anthropic_messages"},
      {EndpointFamilyV1::gemini_generate_content, "gemini_generate_content"},
      {EndpointFamilyV1::cohere_chat, "cohere_chat"},
      {EndpointFamilyV1::ollama_chat, "ollama_chat"},
      {EndpointFamilyV1::bedrock_converse, "bedrock_converse"},
      {EndpointFamilyV1::host_callback, "host_callback"},
  };
  for (const auto& [v, s] : families)
    EXPECT_EQ(to_json_text(v), "\"" + s + "\"");
}

} // namespace
} // namespace korvel
