// A failure a provider reports inside a stream ends the stream with a
// Transport error in every family, whether it comes first or after content:
// no finish and no successful usage follow it, and nothing after it is read.
#include "providers/families/registry.h"
#include "tests/cpp/support/memory_streams.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvel {
namespace {

using testing::bytes_chunk;
using testing::drain;
using testing::end_chunk;
using testing::MemoryChunks;

using Decoder = EventStream (*)(ProviderStream, std::string);

// The cases of one family of the registry, by its slug.
struct Cases {
  const char* name;
  Decoder decode;
  bool sse;                         // else newline-delimited JSON
  std::vector<std::string> content; // events that start the answer and carry text "a"
  std::string error;                // an error event whose message is "boom"
  std::string error_without_message;
  std::string fallback; // the text of an error event without a message
  std::string finish;   // an event that would finish the answer
};

const std::vector<Cases>& family_cases() {
  static const std::vector<Cases> table = {
      {"openai_compat",
       family_named("openai_compat")->decode_stream,
       true,
       {R"({"id":"c1","model":"m","choices":[{"delta":{"content":"a"}}]})"},
       R"({"error":{"message":"boom","type":"server_error","code":null}})",
       R"({"error":{"type":"server_error"}})",
       "OpenAI stream error",
       R"({"id":"c1","model":"m","choices":[{"delta":{},"finish_reason":"stop"}]})"},
      {"responses",
       family_named("responses")->decode_stream,
       true,
       {R"({"type":"response.created","response":{"id":"r1","model":"m"}})",
        R"({"type":"response.output_text.delta","delta":"a"})"},
       R"({"type":"error","message":"boom"})",
       R"({"type":"error"})",
       "OpenAI Responses stream error",
       R"({"type":"response.completed","response":{"status":"completed"}})"},
      {"anthropic",
       family_named("anthropic")->decode_stream,
       true,
       {R"({"type":"message_start","message":{"id":"m1","model":"m"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})"},
       R"({"type":"error","error":{"type":"overloaded_error","message":"boom"}})",
       R"({"type":"error","error":{"type":"overloaded_error"}})",
       "Anthropic stream error",
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"},
      {"gemini",
       family_named("gemini")->decode_stream,
       true,
       {R"({"responseId":"g1","modelVersion":"m","candidates":[{"content":{"parts":[{"text":"a"}]}}]})"},
       R"({"error":{"code":503,"message":"boom","status":"UNAVAILABLE"}})",
       R"({"error":{"code":503}})",
       "Gemini stream error",
       R"({"candidates":[{"finishReason":"STOP"}]})"},
      {"cohere",
       family_named("cohere")->decode_stream,
       true,
       {R"({"id":"c1","type":"message-start"})",
        R"({"type":"content-delta","index":0,"delta":{"message":{"content":{"text":"a"}}}})"},
       R"({"type":"error","error":{"message":"boom"}})",
       R"({"type":"error"})",
       "Cohere stream error",
       R"({"type":"message-end","delta":{"finish_reason":"COMPLETE"}})"},
      {"ollama",
       family_named("ollama")->decode_stream,
       false,
       {R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"a"},"done":false})"},
       R"({"error":"boom"})",
       R"({"error":{"code":500}})",
       R"({"code":500})",
       R"({"model":"m","created_at":"t","message":{"role":"assistant","content":""},"done":true,)"
       R"("done_reason":"stop"})"},
  };
  return table;
}

std::string frame(const Cases& f, const std::vector<std::string>& events) {
  if (f.sse) return testing::sse(events);
  std::string out;
  for (const auto& e : events)
    out += e + "\n";
  return out;
}

// The whole text cut at every `step`-th byte, then a final chunk whose
// sniffed usage would report a success.
std::vector<std::string> decode(const Cases& f, const std::string& text, std::size_t step) {
  std::deque<StreamItem> items;
  for (std::size_t at = 0; at < text.size(); at += step)
    items.emplace_back(bytes_chunk(text.substr(at, step)));
  ParsedUsage usage;
  usage.tokens_in = 3;
  usage.tokens_out = 1;
  items.emplace_back(end_chunk(usage));
  return drain(f.decode(std::make_unique<MemoryChunks>(std::move(items)), "m"));
}

// Every family of the registry has its cases here.
TEST(StreamFailure, EveryFamilyHasCases) {
  for (const Family* family : families()) {
    bool found = false;
    for (const Cases& f : family_cases())
      found = found || (f.name == family->slug && f.decode == family->decode_stream);
    EXPECT_TRUE(found) << family->slug;
  }
}

TEST(StreamFailure, AnErrorEventFirstEndsTheStreamAtOnce) {
  for (const Cases& f : family_cases())
    for (std::size_t step : {std::size_t(1), std::size_t(5), std::size_t(1) << 20}) {
      std::string text = frame(f, {f.error});
      for (const auto& e : f.content)
        text += frame(f, {e});
      text += frame(f, {f.finish});
      EXPECT_EQ(decode(f, text, step), std::vector<std::string>{"error: transport error: boom"})
          << f.name << " step " << step;
    }
}

TEST(StreamFailure, AnErrorEventAfterContentIsNoSuccess) {
  for (const Cases& f : family_cases())
    for (std::size_t step : {std::size_t(1), std::size_t(7), std::size_t(1) << 20})
      for (const auto& [error, message] :
           {std::pair{f.error, std::string("boom")}, std::pair{f.error_without_message, f.fallback}}) {
        std::vector<std::string> events = f.content;
        events.push_back(error);
        events.push_back(f.content.back()); // never decoded
        events.push_back(f.finish);
        std::vector<std::string> out = decode(f, frame(f, events), step);
        ASSERT_FALSE(out.empty()) << f.name;
        EXPECT_EQ(out.back(), "error: transport error: " + message) << f.name << " step " << step;
        std::size_t deltas = 0;
        for (const auto& item : out) {
          EXPECT_EQ(item.find(R"("event":"finish")"), std::string::npos) << f.name << ": " << item;
          EXPECT_EQ(item.find(R"("outcome":"success")"), std::string::npos) << f.name << ": " << item;
          deltas += item == R"({"event":"text_delta","delta":"a"})";
        }
        EXPECT_EQ(deltas, 1u) << f.name << " step " << step;
      }
}

// An "error" member that is a plain string reports a failure as much as an
// error object does, typed as an error or not, in every family.
TEST(StreamFailure, AnErrorGivenAsAStringIsAFailure) {
  for (const Cases& f : family_cases())
    for (const std::string error : {R"({"error":"boom"})", R"({"type":"error","error":"boom"})"})
      for (std::size_t step : {std::size_t(1), std::size_t(1) << 20}) {
        std::vector<std::string> events = f.content;
        events.push_back(error);
        events.push_back(f.finish);
        std::vector<std::string> out = decode(f, frame(f, events), step);
        ASSERT_FALSE(out.empty()) << f.name;
        EXPECT_EQ(out.back(), "error: transport error: boom") << f.name << " " << error;
        for (const auto& item : out)
          EXPECT_EQ(item.find(R"("outcome":"success")"), std::string::npos) << f.name << ": " << item;
      }
}

} // namespace
} // namespace korvel
