// The decoding helpers every family shares: paths into answers, members of
// stream events, usage from a transport's parse, and the line-event
// skeleton of the stream decoders.
#include "core/json/json_doc.h"
#include "providers/decoding/event_fields.h"
#include "providers/decoding/json_path.h"
#include "providers/decoding/line_event_decoder.h"
#include "providers/decoding/usage_build.h"
#include "tests/cpp/support/memory_streams.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using namespace korvel::testing;
using Json = nlohmann::json;

TEST(JsonPath, FollowsMembersAndIndexes) {
  const Json doc = Json::parse(R"({"a":{"b":[10,{"c":"x"}]},"s":"t","n":null})");
  ASSERT_NE(json_at(doc, {"a", "b", "1", "c"}), nullptr);
  EXPECT_EQ(*string_at(doc, {"a", "b", "1", "c"}), "x");
  EXPECT_EQ(*json_at(doc, {"a", "b", "0"}), 10);
  EXPECT_EQ(json_at(doc, {}), &doc);
  for (auto missing : {json_at(doc, {"a", "b", "2"}), json_at(doc, {"a", "b", "01"}),
                       json_at(doc, {"a", "b", "-1"}), json_at(doc, {"a", "b", ""}),
                       json_at(doc, {"a", "b", "1x"}), json_at(doc, {"s", "x"}), json_at(doc, {"zz"})})
    EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(string_at(doc, {"n"}), nullptr);
  EXPECT_EQ(string_at(doc, {"a"}), nullptr);
}

TEST(JsonPath, CountsAreNonNegative64BitIntegers) {
  const Json doc = Json::parse(
      R"({"u":{"zero":0,"big":18446744073709551615,"neg":-1,"float":2.0,"text":"3","null":null}})");
  EXPECT_EQ(count_at(doc, {"u", "zero"}), 0u);
  EXPECT_EQ(count_at(doc, {"u", "big"}), UINT64_MAX);
  for (const char* key : {"neg", "float", "text", "null", "missing"})
    EXPECT_EQ(count_at(doc, {"u", key}), std::nullopt) << key;
}

TEST(EventFields, ToleratesEveryShape) {
  auto doc = json::parse(R"({"s":"t","o":{"k":[1,-2,4294967297,1.5,"x"]},"n":7})");
  ASSERT_TRUE(doc);
  simdjson::dom::element e = *doc;
  EXPECT_EQ(string_of(field(e, "s")), "t");
  EXPECT_EQ(string_of(field(e, "n")), std::nullopt);
  EXPECT_EQ(string_of(std::nullopt), std::nullopt);
  EXPECT_FALSE(field(*field(e, "s"), "k")); // a string has no members
  EXPECT_EQ(count_of(field(e, "n")), 7u);
  EXPECT_EQ(count_of(pointer(e, "/o/k/1")), std::nullopt);
  EXPECT_FALSE(pointer(e, "/o/k/9"));
  // Indexes: the low 32 bits of a non-negative integer, else 0.
  EXPECT_EQ(index_of(pointer(e, "/o/k/0")), 1u);
  EXPECT_EQ(index_of(pointer(e, "/o/k/1")), 0u);
  EXPECT_EQ(index_of(pointer(e, "/o/k/2")), 1u);
  EXPECT_EQ(index_of(pointer(e, "/o/k/3")), 0u);
  EXPECT_EQ(index_of(pointer(e, "/o/k/4")), 0u);
  EXPECT_EQ(index_of(std::nullopt), 0u);
}

TEST(UsageBuild, CarriesCountsAndOriginDurations) {
  ParsedUsage parsed;
  parsed.tokens_in = 5;
  parsed.tokens_out = 6;
  parsed.cache_creation_tokens = 7;
  parsed.cache_read_tokens = 8;
  parsed.reasoning_tokens = 9; // left to each family: where it lives differs
  parsed.reasoning_included = false;
  parsed.duration_ms = 120;
  UsageV2 u = usage_from_parsed(parsed, UsageCompleteness::partial);
  EXPECT_EQ(to_json_text(u),
            R"({"tokens_in":5,"tokens_out":6,"cache_creation_tokens":7,"cache_read_tokens":8,)"
            R"("reasoning_included":false,"completeness":"partial","basis":"provider_reported","attempts":0,)"
            R"("duration_ms":120,"duration_source":"origin"})");
}

// A decoder that emits one text delta per line, fails on a line "fail",
// skips a line "skip", reports each chunk's usage and says when the input
// ended. `lines_seen` counts the lines decoded so far.
class EchoDecoder final : public LineEventDecoder {
public:
  explicit EchoDecoder(ProviderStream chunks, int* lines_seen = nullptr)
      : LineEventDecoder(std::move(chunks)), lines_seen_(lines_seen) {}

private:
  void on_line(std::string_view line) override {
    if (lines_seen_) ++*lines_seen_;
    if (line == "fail\n") return fail(ProviderError::transport("failed by the family"));
    if (line == "skip\n") return;
    emit(ChatStreamEventV1::TextDelta{std::string(line)});
  }
  void after_chunk(const StreamChunk& chunk) override {
    if (chunk.usage) emit(ChatStreamEventV1::ReasoningDelta{"usage@" + std::to_string(attempts())});
  }
  void on_end() override { emit(ChatStreamEventV1::Finish{FinishReasonV1::stop}); }

  int* lines_seen_;
};

std::vector<std::string> echo(std::deque<StreamItem> items) {
  return drain(std::make_unique<EchoDecoder>(std::make_unique<MemoryChunks>(std::move(items))));
}

std::string delta(std::string_view text) {
  return R"({"event":"text_delta","delta":")" + std::string(text) + R"(\n"})";
}
const std::string kEnd = R"({"event":"finish","reason":"stop"})";

std::string error_text(std::string message) {
  return "error: " + ProviderError::transport(std::move(message)).to_string();
}

// What next() gives from here on.
std::vector<std::string> drain_rest(ChatEventStream& stream) {
  return run_sync([](ChatEventStream& s) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await s.next())
      out.push_back(item_text(*item));
    co_return out;
  }(stream));
}

TEST(LineEventDecoder, FramesLinesAndEndsOnce) {
  // However the bytes are cut, the lines are the same; the last line needs no line feed.
  EXPECT_EQ(echo(cut("a\nbc\nd", {1, 3})),
            (std::vector<std::string>{delta("a"), delta("bc"), delta("d"), kEnd}));
  EXPECT_EQ(echo(byte_by_byte("a\nb")), (std::vector<std::string>{delta("a"), delta("b"), kEnd}));
  // The usage chunk is seen after its lines, with its attempts.
  std::deque<StreamItem> items;
  items.emplace_back(bytes_chunk("a\n", 2));
  items.emplace_back(end_chunk(ParsedUsage{}, 3));
  EXPECT_EQ(echo(std::move(items)),
            (std::vector<std::string>{delta("a"), R"({"event":"reasoning_delta","delta":"usage@3"})", kEnd}));
}

TEST(LineEventDecoder, FailureStopsTheInput) {
  // A failing line ends the stream: later lines, the chunk's usage and the end are never seen.
  std::deque<StreamItem> items;
  items.emplace_back(bytes_chunk("a\nfail\nb\n"));
  items.emplace_back(end_chunk(ParsedUsage{}));
  EXPECT_EQ(echo(std::move(items)),
            (std::vector<std::string>{delta("a"), error_text("failed by the family")}));
  // So does a failing last line without its line feed.
  EXPECT_EQ(echo(cut("a\nfail", {})),
            (std::vector<std::string>{delta("a"), error_text("failed by the family")}));
  // A transport error passes on unchanged, without an end.
  std::deque<StreamItem> broken;
  broken.emplace_back(bytes_chunk("a\n"));
  broken.emplace_back(unexpected(ProviderError::transport("reset")));
  EXPECT_EQ(echo(std::move(broken)), (std::vector<std::string>{delta("a"), error_text("reset")}));
}

TEST(LineEventDecoder, UnfinishedLineOverTheLimitFails) {
  std::deque<StreamItem> items;
  items.emplace_back(bytes_chunk("a\n" + std::string(kMaxPendingLine + 1, 'x')));
  items.emplace_back(end_chunk(ParsedUsage{}));
  EXPECT_EQ(echo(std::move(items)), (std::vector<std::string>{delta("a"), error_text(line_limit_message())}));
}

TEST(LineEventDecoder, DecodesAsTheConsumerAsksAndPollsWithoutWaiting) {
  // A chunk's lines are decoded one event at a time: the first event comes
  // before the rest of its chunk is decoded, and poll() hands out the rest
  // without awaiting, up to the chunk's usage. It has nothing once the next
  // chunk must be read, which only next() does.
  std::deque<StreamItem> items;
  items.emplace_back(bytes_chunk("a\nskip\nb\nc\n"));
  items.emplace_back(end_chunk(ParsedUsage{}, 2));
  int lines = 0;
  EchoDecoder decoder(std::make_unique<MemoryChunks>(std::move(items)), &lines);
  EXPECT_FALSE(decoder.poll()) << "no chunk read yet";
  auto first = run_sync(decoder.next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(item_text(*first), delta("a"));
  EXPECT_EQ(lines, 1);
  std::vector<std::string> polled;
  while (auto item = decoder.poll())
    polled.push_back(item_text(*item));
  EXPECT_EQ(polled, (std::vector<std::string>{delta("b"), delta("c")}));
  EXPECT_EQ(lines, 4);
  auto usage = run_sync(decoder.next());
  ASSERT_TRUE(usage && *usage);
  EXPECT_EQ(item_text(*usage), R"({"event":"reasoning_delta","delta":"usage@2"})");
  auto end = run_sync(decoder.next());
  ASSERT_TRUE(end && *end);
  EXPECT_EQ(item_text(*end), kEnd);
  EXPECT_FALSE(run_sync(decoder.next()));
  EXPECT_FALSE(decoder.poll());
}

TEST(LineEventDecoder, PollGoesOnIntoChunksThatHaveArrived) {
  // Once a chunk is spent, poll() takes the next one if it has arrived: a
  // line cut across chunks and the chunks' attempts come as from next().
  // Chunks still to come, and the end, are next()'s.
  std::deque<StreamItem> items;
  items.emplace_back(bytes_chunk("a\nb"));
  items.emplace_back(bytes_chunk("c\n", 2));
  items.emplace_back(end_chunk(ParsedUsage{}, 2));
  EchoDecoder decoder(std::make_unique<ArrivedChunks>(std::move(items), 2));
  std::vector<std::string> polled;
  while (auto item = decoder.poll())
    polled.push_back(item_text(*item));
  EXPECT_EQ(polled, (std::vector<std::string>{delta("a"), delta("bc")}));
  EXPECT_EQ(drain_rest(decoder),
            (std::vector<std::string>{R"({"event":"reasoning_delta","delta":"usage@2"})", kEnd}));

  // A transport error that has arrived is passed on by poll() too, and ends
  // the stream.
  std::deque<StreamItem> broken;
  broken.emplace_back(bytes_chunk("a\n"));
  broken.emplace_back(unexpected(ProviderError::transport("reset")));
  EchoDecoder failing(std::make_unique<ArrivedChunks>(std::move(broken), 2));
  polled.clear();
  while (auto item = failing.poll())
    polled.push_back(item_text(*item));
  EXPECT_EQ(polled, (std::vector<std::string>{delta("a"), error_text("reset")}));
  EXPECT_FALSE(run_sync(failing.next()));
}

} // namespace
} // namespace korvel
