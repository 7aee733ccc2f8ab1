/*
 * Checks CallMeter, which builds a CallUsage of model, usage counts and facts for a chat call from
 * one of its ending methods. Those are completed with a response, failed, cancelled, or, for
 * streams, stream_ended, stream_dropped or stream_failed after events were passed to observe.
 * Reported usage is copied. When a stream delivered output without usage, token counts are
 * estimated from the text bytes of the request and of the output; without output nothing is
 * estimated and the request's model is used. Several ending methods are asked of one meter here
 * and give consistent answers.
 */
#include "core/chat/reader.h"
#include "providers/typed/call_meter.h"

#include <gtest/gtest.h>
#include <tuple>

namespace korvel {
namespace {

ChatRequestV1 request() {
  // 12 bytes of user text, 8 of tool-call arguments, 4 of a text part; the
  // image is no text.
  auto r = parse_chat_request(R"({"model": "req-model", "messages": [
      {"role": "user", "content": "Hello, world"},
      {"role": "assistant", "tool_calls": [{"id": "c1", "name": "f", "arguments": "{\"a\":12}"}]},
      {"role": "tool", "tool_call_id": "c1", "content": [{"type": "text", "text": "done"},
                                                        {"type": "image_url", "image_url": "http://x/y.png"}]}]})");
  EXPECT_TRUE(r) << r.error();
  return *r;
}

ChatStreamEventV1 text(std::string delta) { return {ChatStreamEventV1::TextDelta{std::move(delta)}}; }

// Fixed reported usage for the tests; only completeness varies.
UsageV2 usage(UsageCompleteness completeness) {
  UsageV2 u;
  u.tokens_in = 30;
  u.tokens_out = 9;
  u.cache_read_tokens = 4;
  u.reasoning_tokens = 2;
  u.reasoning_included = true;
  u.completeness = completeness;
  u.attempts = 2;
  u.outcome = "success";
  u.upstream_request_id = "req-up";
  u.duration_ms = 250;
  u.duration_source = LatencySource::boundary;
  return u;
}

TEST(CallMeter, Estimates) {
  // The estimate rounds a quarter of the byte count up: 4 bytes give 1 token, 5 give 2.
  EXPECT_EQ(estimated_tokens(0), 0u);
  EXPECT_EQ(estimated_tokens(1), 1u);
  EXPECT_EQ(estimated_tokens(4), 1u);
  EXPECT_EQ(estimated_tokens(5), 2u);
  // 24 bytes from the user text, the tool-call arguments and the text part; the image adds none.
  EXPECT_EQ(request_text_bytes(request()), 12u + 8u + 4u);
}

TEST(CallMeter, CompletedCallTakesItsResponsesUsage) {
  ChatResponseV1 response;
  response.model = "answer-model";
  response.usage = usage(UsageCompleteness::final);
  // The response's model wins over the request's.
  CallUsage c = CallMeter(request()).completed(response);
  EXPECT_EQ(c.model, "answer-model");
  // Counts come positionally from the response usage: 30 in, 9 out, 4 read from cache, 2
  // reasoning, reasoning included, and the 250 ms duration, with no first-token time.
  EXPECT_EQ(c.usage, (ParsedUsage{30, 9, 0, 4, 2, true, 250, std::nullopt}));
  // The facts carry completeness, basis provider_reported, 2 attempts, the outcome, the upstream
  // id and the boundary duration source; the first-token source reads origin.
  EXPECT_EQ(c.facts, (CallFacts{UsageCompleteness::final, UsageBasis::provider_reported, 2, "success",
                                "req-up", LatencySource::boundary, LatencySource::origin}));
}

TEST(CallMeter, FailuresAndCancellationsWithoutUsage) {
  CallMeter meter(request());
  // With no response, the model falls back to the request's and the request id comes from the
  // error.
  CallUsage failed = meter.failed(ProviderError::upstream(502, std::nullopt, "req-502"));
  EXPECT_EQ(failed.model, "req-model");
  EXPECT_EQ(failed.usage.tokens_in + failed.usage.tokens_out, 0u);
  EXPECT_EQ(failed.facts.completeness, UsageCompleteness::unavailable);
  EXPECT_EQ(failed.facts.outcome, "error");
  EXPECT_EQ(failed.facts.upstream_request_id, "req-502");
  // The duration is still measured, at the boundary.
  EXPECT_TRUE(failed.usage.duration_ms);
  EXPECT_EQ(failed.facts.duration_source, LatencySource::boundary);
  CallUsage cancelled = meter.cancelled();
  EXPECT_EQ(cancelled.facts.outcome, "cancelled");
  EXPECT_EQ(cancelled.facts.completeness, UsageCompleteness::unavailable);
}

TEST(CallMeter, StreamEnds) {
  ChatStreamEventV1 start{ChatStreamEventV1::ResponseStart{std::nullopt, "stream-model"}};
  ChatStreamEventV1 args{ChatStreamEventV1::ToolCallArgumentsDelta{0, "{}"}};
  ChatStreamEventV1 partial{ChatStreamEventV1::Usage{usage(UsageCompleteness::partial)}};
  ChatStreamEventV1 final{ChatStreamEventV1::Usage{usage(UsageCompleteness::final)}};

  CallMeter no_usage(request());
  // 8 bytes of text and 2 of arguments make 10 output bytes, estimated as 3 tokens; the request's
  // 24 bytes give 6.
  for (const auto& e : {start, text("abcdefgh"), args})
    no_usage.observe(e);
  CallUsage estimated = no_usage.stream_ended();
  EXPECT_EQ(estimated.model, "stream-model");
  EXPECT_EQ(estimated.usage.tokens_in, estimated_tokens(24));
  EXPECT_EQ(estimated.usage.tokens_out, estimated_tokens(10));
  EXPECT_EQ(estimated.facts.basis, UsageBasis::estimated);
  EXPECT_EQ(estimated.facts.completeness, UsageCompleteness::partial);
  EXPECT_EQ(estimated.facts.outcome, "success");
  EXPECT_TRUE(estimated.usage.time_to_first_token_ms) << "measured at the first output event";
  EXPECT_EQ(estimated.facts.time_to_first_token_source, LatencySource::boundary);
  // Cut off after output but before usage: the same floor, never zero.
  for (const CallUsage& cut :
       {no_usage.stream_dropped(),
        no_usage.stream_failed(ProviderError::upstream(502, std::nullopt, "req-502"))}) {
    EXPECT_EQ(cut.model, "stream-model");
    EXPECT_EQ(std::tie(cut.usage.tokens_in, cut.usage.tokens_out),
              std::tie(estimated.usage.tokens_in, estimated.usage.tokens_out));
    EXPECT_EQ(cut.facts.basis, UsageBasis::estimated);
    EXPECT_EQ(cut.facts.completeness, UsageCompleteness::partial);
  }
  // The same meter answers again: a drop reads as cancelled, a failure as error with the error's
  // request id.
  EXPECT_EQ(no_usage.stream_dropped().facts.outcome, "cancelled");
  CallUsage failed_midway = no_usage.stream_failed(ProviderError::upstream(502, std::nullopt, "req-502"));
  EXPECT_EQ(failed_midway.facts.outcome, "error");
  EXPECT_EQ(failed_midway.facts.upstream_request_id, "req-502");

  // Without output, nothing was delivered: nothing is estimated.
  CallMeter no_output(request());
  no_output.observe(start);
  // A ResponseStart is not output, so its model is not used and nothing is estimated.
  CallUsage dropped = no_output.stream_dropped();
  EXPECT_EQ(dropped.model, "req-model") << "no usage: the request's model";
  EXPECT_EQ(dropped.usage.tokens_in + dropped.usage.tokens_out, 0u);
  EXPECT_EQ(dropped.facts.completeness, UsageCompleteness::unavailable);
  EXPECT_EQ(dropped.facts.outcome, "cancelled");
  EXPECT_EQ(no_output.stream_failed(ProviderError::transport("cut")).facts.completeness,
            UsageCompleteness::unavailable);

  CallMeter only_partial(request());
  // Partial usage followed by more text still ends as partial.
  for (const auto& e : {start, partial, text("x")})
    only_partial.observe(e);
  EXPECT_EQ(only_partial.stream_ended().facts.completeness, UsageCompleteness::partial);

  CallMeter full(request());
  for (const auto& e : {start, partial, final})
    full.observe(e);
  // A final usage event makes the end final with the reported counts.
  CallUsage ended = full.stream_ended();
  EXPECT_EQ(ended.facts.completeness, UsageCompleteness::final);
  EXPECT_EQ(ended.usage.tokens_in, 30u);
  // Failing after final usage still reports partial completeness.
  CallUsage failed = full.stream_failed(ProviderError::transport("cut"));
  EXPECT_EQ(failed.facts.completeness, UsageCompleteness::partial);
  EXPECT_EQ(failed.facts.outcome, "error");
  EXPECT_EQ(failed.usage.tokens_out, 9u) << "the usage that came is kept";
  EXPECT_EQ(full.stream_dropped().facts.outcome, "cancelled");
}

} // namespace
} // namespace korvel
