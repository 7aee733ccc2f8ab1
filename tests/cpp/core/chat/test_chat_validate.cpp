// ChatRequestV1::validate and sanitize_affinity_value.
#include "core/chat/reader.h"
#include "core/chat/validate.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace korvel {
namespace {

// Each case is a request text and the expected failure ("" for valid).
TEST(ChatValidate, ChecksInOrderAndReportsTheFirstFailure) {
  // Each text is parsed first, then validated. The schema version must be exactly "1" and is never
  // trimmed. The model must be non-empty after trimming Unicode white space. After that, messages
  // are checked in order. The version-"2"-with-blank-model case shows the version is checked
  // before the model. The five-message case reports the function message, not the later tool
  // message, showing only the first failure is returned.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"model":"m","messages":[]})", ""},
      {R"({"schema_version":"1","model":" m ","messages":[]})", ""},
      {R"({"schema_version":"2","model":"m","messages":[]})", "unsupported chat schema version: 2"},
      {R"({"schema_version":" 1","model":"m","messages":[]})", "unsupported chat schema version:  1"},
      {R"({"schema_version":"1.0","model":"m","messages":[]})", "unsupported chat schema version: 1.0"},
      {R"({"schema_version":"","model":"m","messages":[]})", "unsupported chat schema version: "},
      {R"({"model":"   ","messages":[]})", "model must not be empty"},
      {R"({"model":"","messages":[]})", "model must not be empty"},
      // Unicode white space counts: NBSP, ideographic space, line separator, NEL.
      {"{\"model\":\"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\xC2\x85\\t\",\"messages\":[]}",
       "model must not be empty"},
      {"{\"model\":\"\xE2\x80\x8B\",\"messages\":[]}", ""}, // a zero-width space is not white space
      {R"({"schema_version":"2","model":" ","messages":[]})", "unsupported chat schema version: 2"},
      {R"({"model":"m","messages":[{"role":"tool","content":"x","tool_call_id":"\t"}]})",
       "tool message requires a non-empty tool_call_id"},
      {R"({"model":"m","messages":[{"role":"function","content":"x","name":"  f  "}]})", ""},
      {R"({"model":"m","messages":[{"role":"function","content":"x","name":""}]})",
       "function message requires a non-empty name"},
      {R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"function","content":"x","name":" "},)"
       R"({"role":"user","content":"b"},{"role":"tool","content":"x","tool_call_id":""}]})",
       "function message requires a non-empty name"},
      {R"({"model":"m","messages":[{"role":"assistant"}]})", ""},
      {R"({"model":"m","messages":[{"role":"user","content":""},{"role":"system","content":[]}]})", ""},
  };
  for (const auto& [text, expected] : cases) {
    auto request = parse_chat_request(text);
    ASSERT_TRUE(request.has_value()) << text << ": " << request.error();
    // The copy taken before validation lets the test confirm that validate leaves the request
    // unchanged.
    ChatRequestV1 before = *request;
    auto r = request->validate();
    EXPECT_EQ(r.has_value() ? "" : r.error(), expected) << text;
    EXPECT_EQ(*request, before);
  }
}

TEST(ChatValidate, RequestsBuiltInCodeAreCheckedToo) {
  // A default-built request has an empty model, so validation applies to requests built without
  // any reading.
  ChatRequestV1 r;
  EXPECT_EQ(r.validate().error(), "model must not be empty");
  r.model = "m";
  EXPECT_TRUE(r.validate().has_value());
  r.messages.push_back({ChatMessageV1::Tool{{"x"}, "\n"}});
  EXPECT_EQ(r.validate().error(), "tool message requires a non-empty tool_call_id");
  // A byte that is not UTF-8 is not white space.
  r.messages.back() = {ChatMessageV1::Tool{{"x"}, "\xFF"}};
  EXPECT_TRUE(r.validate().has_value());
}

TEST(ChatValidate, SanitizeAffinityValue) {
  // Each ASCII control byte (below 0x20, and 0x7F) becomes one "-", while space and "~" are kept.
  // A two-byte C1 control also yields a single "-". Well-formed non-control multibyte characters
  // pass through unchanged. A stray byte, or a truncated sequence at the end, is replaced by one
  // "-".
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"session-42", "session-42"},
      {"a\tb", "a-b"},
      {"line\nfeed\r", "line-feed-"},
      {std::string("nul\0x", 5), "nul-x"},
      {"\x1f\x20\x7e\x7f", "- ~-"},
      {"x\xC2\x85y\xC2\x9F", "x-y-"}, // C1 controls: two bytes become one "-"
      {"\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b\xC3",
       "a-b-"}, // stray bytes (text built in code)
  };
  for (const auto& [in, expected] : cases)
    EXPECT_EQ(sanitize_affinity_value(in), expected) << in;
}

} // namespace
} // namespace korvel
