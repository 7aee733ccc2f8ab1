/*
 * Checks the per-provider usage sniffers one line at a time, then metered_passthrough over a
 * chunked HTTP stream from the local test server. A sniffer takes one line and an accumulator and
 * returns whether it found usage; on false the accumulator must stay as it was. The stream tests
 * send frames with streaming_server and read every item with collect. Each frame's bytes come back
 * unchanged, and a final done item carries the sniffed usage.
 */
#include "providers/stream/metered_stream.h"
#include "providers/stream/usage_sniffer.h"
#include "tests/cpp/support/http_test_server.h"
#include "tests/cpp/support/run_sync.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// Fields not passed default to zero, and reasoning_included defaults to true, which is what most
// sniffers report.
ParsedUsage usage(std::uint64_t in, std::uint64_t out, std::uint64_t cache_read = 0,
                  std::uint64_t reasoning = 0, std::optional<bool> included = true) {
  ParsedUsage p;
  p.tokens_in = in;
  p.tokens_out = out;
  p.cache_read_tokens = cache_read;
  p.reasoning_tokens = reasoning;
  p.reasoning_included = included;
  return p;
}

TEST(UsageSniffer, OneLineAtATime) {
  struct Case {
    const char* name;
    UsageSniffer sniffer;
    std::string line;
    std::optional<ParsedUsage> expected; // nothing: the line carries no usage
  };
  // In "responses nested", input 9 with 2 cached gives tokens_in 7 and cache_read 2. Gemini's
  // thoughts give reasoning 1 with included false. Empty cohere billed_units count as no usage.
  // Ollama reads bare JSON lines, so its "data:" form is not recognised.
  std::vector<Case> cases = {
      {"openai", openai::sniff_usage_line,
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":5}}\n", usage(12, 5)},
      {"openai null usage", openai::sniff_usage_line, "data: {\"choices\":[],\"usage\":null}\n",
       std::nullopt},
      {"openai done", openai::sniff_usage_line, "data: [DONE]\n", std::nullopt},
      {"responses nested", openai_responses::sniff_responses_usage_line,
       "data: "
       "{\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":9,\"output_tokens\":4,"
       "\"input_tokens_details\":{\"cached_tokens\":2}}}}\n",
       usage(7, 4, 2)},
      {"responses top-level", openai_responses::sniff_responses_usage_line,
       "data: {\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}\n", usage(3, 1)},
      {"responses null", openai_responses::sniff_responses_usage_line,
       "data: {\"response\":{\"usage\":null}}\n", std::nullopt},
      {"gemini", gemini::sniff_usage_line,
       "data: "
       "{\"usageMetadata\":{\"promptTokenCount\":8,\"candidatesTokenCount\":2,\"thoughtsTokenCount\":1}}\r\n",
       usage(8, 2, 0, 1, false)},
      {"gemini none", gemini::sniff_usage_line, "data: {\"candidates\":[]}\n", std::nullopt},
      {"cohere top", cohere::sniff_usage_line,
       "data: {\"usage\":{\"billed_units\":{\"input_tokens\":6,\"output_tokens\":3}}}\n", usage(6, 3)},
      {"cohere delta", cohere::sniff_usage_line,
       "data: "
       "{\"type\":\"message-end\",\"delta\":{\"usage\":{\"tokens\":{\"input_tokens\":4,\"output_tokens\":2}}}"
       "}\n",
       usage(4, 2)},
      {"cohere zero", cohere::sniff_usage_line, "data: {\"usage\":{\"billed_units\":{}}}\n", std::nullopt},
      {"ollama", ollama::sniff_usage_line, "{\"done\":true,\"prompt_eval_count\":11,\"eval_count\":7}\n",
       usage(11, 7)},
      {"ollama no counts", ollama::sniff_usage_line, "{\"done\":false}\n", std::nullopt},
      {"ollama sse form", ollama::sniff_usage_line, "data: {\"eval_count\":7}\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // The accumulator starts at 100 in every count with reasoning_included false. A sniffer that
    // returns false must leave all of it standing. One that returns true must replace all of it:
    // the openai case ends as 12, 5, 0, 0, true, not with leftover 100s.
    ParsedUsage acc = usage(100, 100, 100, 100, false);
    ParsedUsage before = acc;
    bool got = c.sniffer(c.line, acc);
    EXPECT_EQ(got, c.expected.has_value()) << c.name;
    EXPECT_EQ(acc, c.expected.value_or(before)) << c.name;
  }
}

// message_start sets in 10, cache_read 3 and out 1. A content_block_delta with empty usage and a
// bare "event:" line both return false. The message_delta output of 7 then replaces the 1.
TEST(UsageSniffer, AnthropicMergesItsTwoEvents) {
  ParsedUsage acc;
  EXPECT_TRUE(anthropic::sniff_usage_line(
      "data: "
      "{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10,\"cache_read_input_tokens\":3,"
      "\"output_tokens\":1}}}\n",
      acc));
  EXPECT_FALSE(anthropic::sniff_usage_line("data: {\"type\":\"content_block_delta\",\"usage\":{}}\n", acc));
  EXPECT_FALSE(anthropic::sniff_usage_line("event: message_delta\n", acc));
  EXPECT_TRUE(anthropic::sniff_usage_line(
      "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":7}}\n", acc));
  ParsedUsage expected;
  expected.tokens_in = 10;
  expected.cache_read_tokens = 3;
  expected.tokens_out = 7;
  expected.reasoning_included = true;
  EXPECT_EQ(acc, expected);
}

TEST(UsageSniffer, AnthropicDeltaTotalsReplaceTheStart) {
  ParsedUsage acc;
  ASSERT_TRUE(anthropic::sniff_usage_line(
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10,"
      "\"cache_creation_input_tokens\":4,\"cache_read_input_tokens\":3}}}\n",
      acc));
  // Cumulative totals of the turn replace the start's; absent, null,
  // negative and malformed counts leave them standing.
  ASSERT_TRUE(anthropic::sniff_usage_line(
      "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":7,\"input_tokens\":25,"
      "\"cache_creation_input_tokens\":null,\"cache_read_input_tokens\":\"x\"}}\n",
      acc));
  // Trace: input 25 replaces 10; the null creation count leaves 4; the string "x" leaves
  // cache_read at 3; output becomes 7.
  ParsedUsage expected;
  expected.tokens_in = 25;
  expected.cache_creation_tokens = 4;
  expected.cache_read_tokens = 3;
  expected.tokens_out = 7;
  expected.reasoning_included = true;
  EXPECT_EQ(acc, expected);
  ASSERT_TRUE(anthropic::sniff_usage_line(
      "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":9,\"cache_read_input_tokens\":6,"
      "\"input_tokens\":-1}}\n",
      acc));
  // The second delta's cache_read 6 and output 9 replace the old values, while input -1 is ignored
  // and tokens_in stays 25.
  expected.cache_read_tokens = 6;
  expected.tokens_out = 9;
  EXPECT_EQ(acc, expected);
}

// may_carry_usage is a plain substring check: any line containing "usage" or "eval_count" passes,
// wherever it occurs. A shorter prefix does not pass, and "data: {}" is rejected without parsing.
TEST(UsageSniffer, WhichLinesAreLookedAt) {
  std::vector<std::pair<std::string, bool>> cases = {{"usage", true},      {"xusagex", true},
                                                     {"usag", false},      {"eval_count", true},
                                                     {"eval_coun", false}, {"data: {}", false}};
  for (const auto& [line, expected] : cases)
    EXPECT_EQ(may_carry_usage(line), expected) << line;
}

// A server that streams `chunks` as separate chunked frames, slowly enough
// that each arrives as its own frame.
testing::TestServer streaming_server(std::vector<std::string> chunks, bool break_off = false) {
  return testing::TestServer([chunks, break_off](const testing::ReceivedRequest&, testing::Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (const auto& chunk : chunks) {
      c.write_chunk(chunk);
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    // break_off shuts the socket without the terminating zero chunk, so the client sees a read
    // error instead of a clean end.
    if (break_off)
      c.close_now();
    else
      c.end_chunks();
  });
}

// The coroutine lambda has no captures and takes its arguments by value, so they live in the
// coroutine frame rather than in a lambda object that is destroyed after the call. A failed
// post_stream yields an empty vector, which the size assertions then catch.
std::vector<StreamItem> collect(std::string url, UsageSniffer sniffer) {
  return testing::run_sync([](std::string u, UsageSniffer s) -> Task<std::vector<StreamItem>> {
    HttpRequest r;
    r.url = std::move(u);
    std::vector<StreamItem> items;
    auto body = co_await HttpClient().post_stream(std::move(r));
    if (!body) co_return items;
    auto stream = metered_passthrough(std::move(*body), s);
    while (auto item = co_await stream->next())
      items.push_back(std::move(*item));
    co_return items;
  }(std::move(url), sniffer));
}

TEST(MeteredPassthrough, PassesFramesThroughAndReportsUsageAtTheEnd) {
  // The usage event is cut inside its "data:" prefix across two frames.
  std::vector<std::string> chunks = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\nda",
      "ta: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":5}}\n\n",
      "data: [DONE]\n\n"};
  auto server = streaming_server(chunks);
  auto items = collect(server.url(), openai::sniff_usage_line);
  // One item per frame plus the final done item.
  ASSERT_EQ(items.size(), chunks.size() + 1);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_TRUE(items[i]);
    EXPECT_EQ(items[i]->bytes, chunks[i]) << "exact bytes of frame " << i;
    EXPECT_FALSE(items[i]->done);
    EXPECT_FALSE(items[i]->usage);
    EXPECT_EQ(items[i]->attempts, 1u);
  }
  // The usage line is split across frames 0 and 1, so frame 0 has nothing yet. Usage appears only
  // after frame 1 completes the line, which shows that partial lines are buffered across frames.
  EXPECT_FALSE(items[0]->usage_so_far);
  EXPECT_EQ(items[1]->usage_so_far, usage(12, 5));
  const StreamChunk& last = items.back().value();
  EXPECT_TRUE(last.done);
  EXPECT_TRUE(last.bytes.empty());
  EXPECT_EQ(last.usage, usage(12, 5));
  EXPECT_EQ(last.usage_so_far, usage(12, 5));
}

// Even without usage, the stream still ends with a done item; its usage fields are empty.
TEST(MeteredPassthrough, StreamWithoutUsage) {
  auto server = streaming_server({"data: {\"a\":1}\n\n"});
  auto items = collect(server.url(), openai::sniff_usage_line);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[1]->done);
  EXPECT_FALSE(items[1]->usage);
  EXPECT_FALSE(items[1]->usage_so_far);
}

// The final line has no line feed, yet it is still sniffed when the body ends, giving 3 and 9.
TEST(MeteredPassthrough, LastLineWithoutLineFeedCounts) {
  auto server =
      streaming_server({"{\"done\":false}\n", "{\"done\":true,\"prompt_eval_count\":3,\"eval_count\":9}"});
  auto items = collect(server.url(), ollama::sniff_usage_line);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back()->usage, usage(3, 9));
}

// After the first frame, the broken body yields an error item of the Transport variant instead of
// a done item.
TEST(MeteredPassthrough, BrokenBodyEndsWithATransportError) {
  auto server = streaming_server({"data: {}\n\n"}, /*break_off=*/true);
  auto items = collect(server.url(), openai::sniff_usage_line);
  ASSERT_EQ(items.size(), 2u);
  ASSERT_TRUE(items[0]);
  ASSERT_FALSE(items[1]);
  EXPECT_TRUE(items[1].error().is<ProviderError::Transport>());
  EXPECT_TRUE(items[1].error().to_string().starts_with("transport error: error reading response: "))
      << items[1].error().to_string();
}

} // namespace
} // namespace korvel
