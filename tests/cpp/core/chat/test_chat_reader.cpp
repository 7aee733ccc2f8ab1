// Reading ChatRequestV1 from text: defaults, null handling, unions, generic
// values, the exact error texts with their positions, and hostile input.
#include "core/chat/reader.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace korvel {
namespace {

// Parses the text and records a non-fatal failure showing both the text and the parser's error. On
// failure it returns a default-built request, so later expectations in the same test still run and
// report their own mismatches instead of the test aborting.
ChatRequestV1 must_read(const std::string& text) {
  auto r = parse_chat_request(text);
  EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error());
  return r ? *r : ChatRequestV1{};
}

// Builds the smallest accepted request, with model "m" and no messages. Any extra members are
// spliced in after a comma, so request_with(R"("seed":1)") gives
// {"model":"m","messages":[],"seed":1}. An empty argument adds nothing, which avoids leaving a
// trailing comma.
std::string request_with(const std::string& members) {
  return R"({"model":"m","messages":[])" + (members.empty() ? "" : "," + members) + "}";
}

// Only the two required keys are given. schema_version therefore falls back to "1" and
// include_native_response to true, while every optional member stays unset and every collection
// stays empty.
TEST(ChatReader, MinimalRequestTakesEveryDefault) {
  ChatRequestV1 r = must_read(R"({"model":"gpt","messages":[]})");
  EXPECT_EQ(r.schema_version, "1");
  EXPECT_EQ(r.model, "gpt");
  EXPECT_TRUE(r.messages.empty());
  EXPECT_TRUE(r.tools.empty());
  // A single check over all eight optionals: any one of them holding a value makes the disjunction
  // true and fails the expectation.
  EXPECT_FALSE(r.tool_choice || r.temperature || r.max_output_tokens || r.stop || r.response_format ||
               r.seed || r.reasoning_effort || r.thinking);
  EXPECT_EQ(r.metadata, RequestMetadataV1{});
  EXPECT_TRUE(r.include_native_response);
  EXPECT_TRUE(r.extensions.empty());
}

TEST(ChatReader, FullRequestReadsEveryField) {
  // Members appear in varied orders, with the role tag placed last in the user message. The
  // extremes UINT64_MAX and INT64_MIN must both read exactly, and the integer temperature 1 must
  // read as a double. The unknown top-level "top_p" is accepted without error, and the extensions
  // check below shows it is not gathered into extensions.
  ChatRequestV1 r = must_read(R"({
    "schema_version": "1", "model": "m",
    "messages": [
      {"role": "developer", "content": "d", "name": "dev"},
      {"role": "system", "content": "s"},
      {"content": [{"type": "text", "text": "hi"},
                   {"type": "image_url", "image_url": "data:image/png;base64,AA", "detail": "low"},
                   {"detail": null, "image_url": "u", "type": "image_url"},
                   {"type": "input_audio", "data": "QQ", "format": "wav"},
                   {"type": "file", "filename": "a.pdf"}], "role": "user", "name": "ann"},
      {"role": "assistant", "content": null, "refusal": "no",
       "tool_calls": [{"id": "c1", "name": "f", "arguments": "{\"x\":1}", "extensions": {"b": 2, "a": 1}}]},
      {"role": "tool", "content": "42", "tool_call_id": "c1"},
      {"role": "function", "content": "r", "name": "f"}
    ],
    "tools": [{"name": "f", "description": "d", "parameters": {"type": "object"}, "strict": true},
              {"name": "g", "parameters": null}],
    "tool_choice": {"name": "f"},
    "temperature": 1, "max_output_tokens": 18446744073709551615, "stop": ["\n", "END"],
    "response_format": {"type": "json_object"}, "seed": -9223372036854775808,
    "metadata": {"session_id": "s", "virtual_key_id": "vk", "subject_id": "u", "group_id": "g", "route": "r",
                 "idempotency_key": "i", "run_id": "run", "step_id": "st", "parent_id": "p",
                 "trace_context": "00-ab-cd-01"},
    "reasoning_effort": "high", "thinking": {"enabled": true, "budget_tokens": 1024},
    "include_native_response": false, "extensions": {"openai": {"top_p": 0.5}},
    "top_p": 0.9
  })");

  using M = ChatMessageV1;
  using P = ContentPart;
  // The expected value of each message is built directly. A null content or a null detail reads as
  // nullopt. A file part that gives only a filename leaves file_id and file_data absent. The tool
  // call's extension keys, written "b" then "a" in the text, compare equal to a map built as a
  // then b.
  std::vector<ChatMessageV1> messages{
      {M::Developer{{"d"}, "dev"}},
      {M::System{{"s"}, std::nullopt}},
      {M::User{{std::vector<ContentPart>{{P::Text{"hi"}},
                                         {P::ImageUrl{"data:image/png;base64,AA", "low"}},
                                         {P::ImageUrl{"u", std::nullopt}},
                                         {P::InputAudio{"QQ", "wav"}},
                                         {P::File{std::nullopt, std::nullopt, "a.pdf"}}}},
               "ann"}},
      {M::Assistant{std::nullopt,
                    std::nullopt,
                    {ToolCallV1{"c1", "f", R"({"x":1})", JsonMap{{"a", 1}, {"b", 2}}}},
                    "no"}},
      {M::Tool{{"42"}, "c1"}},
      {M::Function{{"r"}, "f"}},
  };
  EXPECT_EQ(r.messages, messages);
  // For "g", "parameters": null is kept as a JSON null value rather than treated as absent. Its
  // missing description and strict, by contrast, become nullopt.
  std::vector<ToolDefinitionV1> tools{{"f", "d", JsonValue{{"type", "object"}}, true},
                                      {"g", std::nullopt, nullptr, std::nullopt}};
  EXPECT_EQ(r.tools, tools);
  // The object form {"name":"f"} selects the function variant of ToolChoiceV1, not one of its mode
  // values.
  EXPECT_EQ(r.tool_choice, (ToolChoiceV1{ToolChoiceV1::Function{"f"}}));
  EXPECT_EQ(r.temperature, 1.0);
  EXPECT_EQ(r.max_output_tokens, UINT64_MAX);
  EXPECT_EQ(r.stop, (std::vector<std::string>{"\n", "END"}));
  EXPECT_EQ(r.response_format, (JsonValue{{"type", "json_object"}}));
  EXPECT_EQ(r.seed, INT64_MIN);
  // All ten metadata strings are read, matched here against the struct's members in declaration
  // order.
  EXPECT_EQ(r.metadata, (RequestMetadataV1{"s", "vk", "u", "g", "r", "i", "run", "st", "p", "00-ab-cd-01"}));
  EXPECT_EQ(r.reasoning_effort, "high");
  EXPECT_EQ(r.thinking, (ThinkingV1{true, 1024}));
  EXPECT_FALSE(r.include_native_response);
  EXPECT_EQ(r.extensions, (JsonMap{{"openai", JsonValue{{"top_p", 0.5}}}}));
}

// Every optional top-level key given as null reads the same as a key that was left out, and this
// also holds for run_id nested inside metadata.
TEST(ChatReader, NullMeansAbsentForOptionalKeys) {
  ChatRequestV1 r = must_read(request_with(
      R"("tool_choice":null,"temperature":null,"max_output_tokens":null,"stop":null,"response_format":null,)"
      R"("seed":null,"reasoning_effort":null,"thinking":null,"metadata":{"run_id":null})"));
  EXPECT_FALSE(r.tool_choice || r.temperature || r.max_output_tokens || r.stop || r.response_format ||
               r.seed || r.reasoning_effort || r.thinking || r.metadata.run_id);

  // The first assistant message omits every member, and the second sets content, name and refusal
  // to null. Both must equal a default Assistant, so null and absence are indistinguishable after
  // reading.
  ChatRequestV1 a =
      must_read(R"({"model":"m","messages":[{"role":"assistant"},{"role":"assistant","content":null,)"
                R"("name":null,"refusal":null}]})");
  ChatMessageV1 empty{ChatMessageV1::Assistant{}};
  EXPECT_EQ(a.messages, (std::vector<ChatMessageV1>{empty, empty}));
}

// The three mode strings map to enum values, with "auto" becoming auto_ to avoid the keyword. The
// object form takes only its name and ignores unknown members such as "extra".
TEST(ChatReader, ToolChoiceForms) {
  const std::vector<std::pair<std::string, ToolChoiceV1>> cases{
      {R"("none")", {ToolChoiceMode::none}},
      {R"("auto")", {ToolChoiceMode::auto_}},
      {R"("required")", {ToolChoiceMode::required}},
      {R"({"name":"f"})", {ToolChoiceV1::Function{"f"}}},
      {R"({"extra":[1],"name":"g"})", {ToolChoiceV1::Function{"g"}}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(must_read(request_with(R"("tool_choice":)" + text)).tool_choice, expected) << text;
  }
}

TEST(ChatReader, TagMayComeAnywhereAndKeysMayBeEscaped) {
  ChatRequestV1 a = must_read(R"({"model":"m","messages":[{"content":"x","name":"n","role":"user"}]})");
  ChatRequestV1 b = must_read(R"({"messages":[{"role":"user","content":"x","name":"n"}],"mod\u0065l":"m"})");
  EXPECT_EQ(a, b);
  // role() reports the tag string of the chosen message variant.
  EXPECT_EQ(a.messages[0].role(), "user");
}

TEST(ChatReader, FilePartWithTagAloneIsValid) {
  // A part that carries only "type":"file" reads as a File with all three optional members absent.
  ChatRequestV1 r = must_read(R"({"model":"m","messages":[{"role":"user","content":[{"type":"file"}]}]})");
  EXPECT_EQ(r.messages[0],
            (ChatMessageV1{ChatMessageV1::User{{std::vector<ContentPart>{{ContentPart::File{}}}}}}));
}

// Integer kinds are fixed at read time. A non-negative integer becomes unsigned, a negative one
// becomes signed, and 1.0 stays a float even though its value is whole.
TEST(ChatReader, GenericValuesKeepNumberKindsAndSortKeys) {
  ChatRequestV1 r = must_read(request_with(
      R"("response_format":{"z":1,"a":-1,"m":1.0,"u":18446744073709551615,"big":123456789012345678901234,)"
      R"("n":[true,null,"s",{"y":0,"x":0}]},"extensions":{"b":1,"a":2,"b":3})"));
  const JsonValue& v = *r.response_format;
  EXPECT_TRUE(v["z"].is_number_unsigned());
  EXPECT_TRUE(v["a"].is_number_integer() && !v["a"].is_number_unsigned());
  EXPECT_TRUE(v["m"].is_number_float());
  EXPECT_EQ(v["u"].get<std::uint64_t>(), UINT64_MAX);
  // Integers beyond 64 bits are kept as floats rather than refused.
  EXPECT_TRUE(v["big"].is_number_float());
  // The 24-digit integer is rounded to the nearest double, which prints as 1.2345678901234568e23.
  EXPECT_DOUBLE_EQ(v["big"].get<double>(), 1.2345678901234568e23);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items())
    keys.push_back(k);
  // Object members come back sorted bytewise, so "big" falls between "a" and "m" whatever order
  // the text used.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "big", "m", "n", "u", "z"}));
  // A map key given twice keeps its last value, as any JSON object reader does.
  EXPECT_EQ(r.extensions, (JsonMap{{"a", 2}, {"b", 3}}));
}

// Each case pairs a rejected text with its exact error message. Columns are 1-based byte offsets.
// A scalar type error points at the scalar's last byte, an array or object at its opening bracket,
// a missing field at the enclosing object's closing brace, and a duplicate at the last byte of the
// repeated key. For example, in {"messages":[]} the closing brace is byte 15. An untagged-union
// failure points at the last byte of the whole value, so a bad part inside content is reported at
// the content array's closing bracket.
TEST(ChatReader, ErrorTextsAndPositions) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"messages":[]})", R"(missing field `model` at line 1 column 15)"},
      {R"({"model":"m"})", R"(missing field `messages` at line 1 column 13)"},
      {R"({"model":"m","model":"n","messages":[]})", R"(duplicate field `model` at line 1 column 20)"},
      {R"([])", R"(invalid type: sequence, expected struct ChatRequestV1 at line 1 column 1)"},
      {R"("x")", R"(invalid type: string "x", expected struct ChatRequestV1 at line 1 column 3)"},
      {R"(null)", R"(invalid type: null, expected struct ChatRequestV1 at line 1 column 4)"},
      {R"({"model":5,"messages":[]})", R"(invalid type: integer `5`, expected a string at line 1 column 10)"},
      {R"({"model":"m","messages":[],"include_native_response":null})",
       R"(invalid type: null, expected a boolean at line 1 column 57)"},
      {R"({"schema_version":null,"model":"m","messages":[]})",
       R"(invalid type: null, expected a string at line 1 column 22)"},
      {R"({"model":"m","messages":[],"stop":"x"})",
       R"(invalid type: string "x", expected a sequence at line 1 column 37)"},
      {R"({"model":"m","messages":[],"stop":["a",1]})",
       R"(invalid type: integer `1`, expected a string at line 1 column 40)"},
      {R"({"model":"m","messages":[],"tools":null})",
       R"(invalid type: null, expected a sequence at line 1 column 39)"},
      {R"({"model":"m","messages":[],"metadata":null})",
       R"(invalid type: null, expected struct RequestMetadataV1 at line 1 column 42)"},
      {R"({"model":"m","messages":[],"metadata":[1,2]})",
       R"(invalid type: sequence, expected struct RequestMetadataV1 at line 1 column 39)"},
      {R"({"model":"m","messages":[],"metadata":{"session_id":1}})",
       R"(invalid type: integer `1`, expected a string at line 1 column 53)"},
      {R"({"model":"m","messages":[],"thinking":{}})", R"(missing field `enabled` at line 1 column 40)"},
      {R"({"model":"m","messages":[],"thinking":{"enabled":"yes"}})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 54)"},
      {R"({"model":"m","messages":[],"thinking":{"enabled":true,"budget_tokens":-1}})",
       R"(invalid value: integer `-1`, expected u64 at line 1 column 72)"},
      {R"({"model":"m","messages":[],"max_output_tokens":-1})",
       R"(invalid value: integer `-1`, expected u64 at line 1 column 49)"},
      {R"({"model":"m","messages":[],"max_output_tokens":1.5})",
       R"(invalid type: floating point `1.5`, expected u64 at line 1 column 50)"},
      {R"({"model":"m","messages":[],"max_output_tokens":"10"})",
       R"(invalid type: string "10", expected u64 at line 1 column 51)"},
      {R"({"model":"m","messages":[],"seed":1.0})",
       R"(invalid type: floating point `1.0`, expected i64 at line 1 column 37)"},
      {R"({"model":"m","messages":[],"seed":9223372036854775808})",
       R"(invalid value: integer `9223372036854775808`, expected i64 at line 1 column 53)"},
      {R"({"model":"m","messages":[],"temperature":"hot"})",
       R"(invalid type: string "hot", expected f64 at line 1 column 46)"},
      {R"({"model":"m","messages":[],"temperature":true})",
       R"(invalid type: boolean `true`, expected f64 at line 1 column 45)"},
      {R"({"model":"m","messages":[],"extensions":[]})",
       R"(invalid type: sequence, expected a map at line 1 column 41)"},
      {R"({"model":"m","messages":[],"tool_choice":"other"})",
       R"(data did not match any variant of untagged enum ToolChoiceV1 at line 1 column 48)"},
      {R"({"model":"m","messages":[],"tool_choice":{"name":1}})",
       R"(data did not match any variant of untagged enum ToolChoiceV1 at line 1 column 51)"},
      {R"({"model":"m","messages":[],"tool_choice":{}})",
       R"(data did not match any variant of untagged enum ToolChoiceV1 at line 1 column 43)"},
      {R"({"model":"m","messages":[],"tool_choice":5})",
       R"(data did not match any variant of untagged enum ToolChoiceV1 at line 1 column 42)"},
      {R"({"model":"m","messages":{}})", R"(invalid type: map, expected a sequence at line 1 column 25)"},
      {R"({"model":"m","messages":["hi"]})",
       R"(invalid type: string "hi", expected internally tagged enum ChatMessageV1 at line 1 column 29)"},
      {R"({"model":"m","messages":[{"content":"x"}]})", R"(missing field `role` at line 1 column 40)"},
      {R"({"model":"m","messages":[{"role":"robot","content":"x"}]})",
       R"(unknown variant `robot`, expected one of `developer`, `system`, `user`, `assistant`, `tool`, `function` at line 1 column 40)"},
      {R"({"model":"m","messages":[{"role":5}]})",
       R"(invalid type: integer `5`, expected variant identifier at line 1 column 34)"},
      {R"({"model":"m","messages":[{"role":"user","content":"x","role":"user"}]})",
       R"(duplicate field `role` at line 1 column 60)"},
      {R"({"model":"m","messages":[{"role":"user","content":null}]})",
       R"(data did not match any variant of untagged enum MessageContent at line 1 column 54)"},
      {R"({"model":"m","messages":[{"role":"user"}]})", R"(missing field `content` at line 1 column 40)"},
      {R"({"model":"m","messages":[{"role":"user","content":5}]})",
       R"(data did not match any variant of untagged enum MessageContent at line 1 column 51)"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"video"}]}]})",
       R"(data did not match any variant of untagged enum MessageContent at line 1 column 68)"},
      {R"({"model":"m","messages":[{"role":"user","content":"a","content":"b"}]})",
       R"(duplicate field `content` at line 1 column 63)"},
      {R"({"model":"m","messages":[{"role":"tool","content":"x"}]})",
       R"(missing field `tool_call_id` at line 1 column 54)"},
      {R"({"model":"m","messages":[{"role":"function","content":"x"}]})",
       R"(missing field `name` at line 1 column 58)"},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","name":"f"}]}]})",
       R"(missing field `arguments` at line 1 column 80)"},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":["c"]}]})",
       R"(invalid type: string "c", expected struct ToolCallV1 at line 1 column 62)"},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","name":"f","arguments":"{}","extensions":1}]}]})",
       R"(invalid type: integer `1`, expected a map at line 1 column 111)"},
      {R"({"model":"m","messages":[],"tools":[{"name":"f"}]})",
       R"(missing field `parameters` at line 1 column 48)"},
      {R"({"model":"m","messages":[],"tools":["f"]})",
       R"(invalid type: string "f", expected struct ToolDefinitionV1 at line 1 column 39)"},
      {R"({"model":"m","messages":[],"tools":[{"name":"f","parameters":{},"strict":"yes"}]})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 78)"},
      {R"({"model":"m","messages":[],"thinking":{"enabled":true,"enabled":false}})",
       R"(duplicate field `enabled` at line 1 column 63)"},
      // Positions count lines and byte columns in the text as given.
      {"{\n  \"model\": \"m\",\n  \"messages\": [\n    {\"role\": \"user\", \"content\": null}\n  ]\n}",
       "data did not match any variant of untagged enum MessageContent at line 4 column 36"},
      {"{\"model\":\"\xC3\xA9\",\"messages\":[],\"seed\":\"x\"}",
       R"(invalid type: string "x", expected i64 at line 1 column 38)"},
  };
  // ASSERT_FALSE stops the test at the first text that unexpectedly reads, since that case has no
  // error message to compare.
  for (const auto& [text, expected] : cases) {
    auto r = parse_chat_request(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), expected) << text;
  }
}

TEST(ChatReader, MalformedTextIsRefusedWithTheParserText) {
  // These are refused by the parser itself: an empty text, an unclosed object, trailing garbage, a
  // second document, a 0xFF byte inside a string, and a leading UTF-8 byte-order mark. Only a
  // non-empty message is required, because the parser's exact wording is not pinned.
  for (const char* text :
       {"", "{", R"({"model":"m","messages":[]} x)", R"({"model":"m","messages":[]}{})",
        "{\"model\":\"\xFF\",\"messages\":[]}", "\xEF\xBB\xBF{\"model\":\"m\",\"messages\":[]}"}) {
    auto r = parse_chat_request(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_FALSE(r.error().empty());
  }
  // White space before and after the document, including CR, LF and tab, is accepted.
  EXPECT_TRUE(parse_chat_request(" \n{\"model\":\"m\",\"messages\":[]}\r\n\t ").has_value());
}

// Returns a minimal request whose response_format holds depth nested arrays, e.g. nested(2) puts
// [[]] there.
std::string nested(std::size_t depth) {
  return request_with(R"("response_format":)" + std::string(depth, '[') + std::string(depth, ']'));
}

TEST(ChatReader, NestingIsCapped) {
  // The request object is one level, so 127 arrays inside it reach the cap.
  ChatRequestV1 ok = must_read(nested(127));
  const JsonValue* v = &*ok.response_format;
  std::size_t depth = 0;
  // The walk descends through first elements and stops at the innermost empty array, so 127 arrays
  // give 126 steps.
  while (v->is_array() && !v->empty())
    v = &(*v)[0], ++depth;
  EXPECT_EQ(depth, 126u);
  // The just-over case and a very deep case must both be refused, and the error must contain "too
  // deep".
  for (std::size_t depth_over : {128u, 100000u}) {
    auto r = parse_chat_request(nested(depth_over));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("too deep"), std::string::npos) << r.error();
  }
}

// Cut-off and corrupted texts must fail cleanly (run under ASan).
TEST(ChatReader, TruncatedAndMutatedInputNeverCrashes) {
  // This text must read successfully and touches every structure the reader handles: all the part
  // kinds used, tool calls, tools with nested generic values, the union and every optional kind.
  const std::string full =
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a\nb"},)"
      R"({"type":"image_url","image_url":"u"}]},{"role":"assistant","tool_calls":[{"id":"1",)"
      R"("name":"f","arguments":"{}"}]},{"role":"tool","content":"x","tool_call_id":"1"}],)"
      R"("tools":[{"name":"f","parameters":{"a":[1,2.5,-3,{"b":null}]}}],"tool_choice":"auto",)"
      R"("temperature":0.5,"seed":-1,"stop":["x"],"metadata":{"run_id":"r"},)"
      R"("thinking":{"enabled":true},"extensions":{"k":"v"}})";
  ASSERT_TRUE(parse_chat_request(full).has_value());
  // Every proper prefix must fail, because the document only closes at its final byte. n = 0 also
  // covers the empty text.
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(parse_chat_request(full.substr(0, n)).has_value()) << n;
  }
  // A fixed seed makes the 5000 mutations reproducible from run to run.
  std::mt19937 rng(12345);
  // The mutation bytes cover JSON punctuation, digits and number signs, the letters of
  // true/false/null, a control byte, a two-byte UTF-8 character and a byte that is never valid
  // UTF-8.
  const std::string alphabet = "{}[]\":,\\ 0123456789-.eEtrufalsn\x01\xC3\xA9\xFF";
  for (int i = 0; i < 5000; ++i) {
    std::string text = full;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // text is never empty here, because of the refill below, so the modulo never divides by
      // zero.
      std::size_t at = rng() % text.size();
      switch (rng() % 3) {
      case 0:
        text[at] = alphabet[rng() % alphabet.size()];
        break;
      case 1:
        // std::string::erase clamps the count, so erasing up to 8 bytes near the end cannot
        // overrun.
        text.erase(at, 1 + rng() % 8);
        break;
      default:
        text.insert(at, 1, alphabet[rng() % alphabet.size()]);
      }
      // Restores a one-byte text when erasure removes everything, keeping the next edit's position
      // well defined.
      if (text.empty()) text = "{";
    }
    // A mutated text may still be valid. Only failures are checked, and each must carry a
    // non-empty message.
    auto r = parse_chat_request(text);
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

} // namespace
} // namespace korvel
