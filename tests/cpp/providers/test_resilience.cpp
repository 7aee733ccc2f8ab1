#include "providers/http/http_client.h"
#include "providers/resilience/resilience.h"
#include "providers/transport/observed_stream.h"
#include "tests/cpp/support/http_test_server.h"
#include "tests/cpp/support/observed_call.h"
#include "tests/cpp/support/run_sync.h"
#include "tests/cpp/support/stepped_clock.h"

#include <cmath>
#include <deque>
#include <gtest/gtest.h>
#include <latch>
#include <limits>
#include <mutex>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::finished;
using testing::Observed;
using testing::ReceivedRequest;
using testing::run_sync;
using testing::SteppedClock;
using testing::TestServer;

using CompleteResult = Result<ProviderResponse, ProviderError>;
using StreamResult = Result<ProviderStream, ProviderError>;

// One item of a scripted stream, handed out after `delay`.
struct Timed {
  std::chrono::milliseconds delay;
  StreamItem item;
};

// One scripted stream() attempt: an open failure, or a stream of items.
struct StreamAnswer {
  std::optional<ProviderError> error;
  std::chrono::milliseconds open_delay{0};
  std::vector<Timed> items;
};

StreamAnswer refuses(ProviderError error) {
  StreamAnswer a;
  a.error = std::move(error);
  return a;
}

StreamAnswer delivers(std::vector<Timed> items, std::chrono::milliseconds open_delay = 0ms) {
  StreamAnswer a;
  a.open_delay = open_delay;
  a.items = std::move(items);
  return a;
}

// What the scripted provider counts; shared with the streams it hands out.
struct ScriptState {
  std::mutex m;
  std::deque<std::pair<CompleteResult, std::chrono::milliseconds>> answers;
  std::deque<StreamAnswer> stream_answers;
  std::vector<ProviderRequest> requests; // as each attempt received them
  std::atomic<int> calls{0};
  std::atomic<int> unwound{0};         // attempts dropped before they answered
  std::atomic<int> streams_dropped{0}; // streams dropped before their end
};

// Sets nothing unless the frame it lives in is destroyed before `done`.
struct UnwindCounter {
  std::atomic<int>& count;
  bool done = false;
  ~UnwindCounter() {
    if (!done) ++count;
  }
};

class ScriptedStream final : public ChunkStream {
public:
  ScriptedStream(std::vector<Timed> items, std::shared_ptr<ScriptState> state)
      : items_(items.begin(), items.end()), state_(std::move(state)) {}
  ~ScriptedStream() override {
    if (!ended_) ++state_->streams_dropped;
  }
  Task<std::optional<StreamItem>> next() override {
    if (items_.empty()) {
      ended_ = true;
      co_return std::nullopt;
    }
    Timed t = std::move(items_.front());
    items_.pop_front();
    if (t.delay > 0ms) co_await sleep_for(t.delay);
    co_return std::move(t.item);
  }
  // An item without a delay has arrived, as bytes already received have.
  bool ready() const override { return items_.empty() || items_.front().delay == 0ms; }

private:
  std::deque<Timed> items_;
  std::shared_ptr<ScriptState> state_;
  bool ended_ = false;
};

// An inner provider that answers from a script, observing its attempts the
// way a family transport does (start record, one finish record, a drop
// finishing as cancelled or abandoned). A wait in the script is a runtime
// timer, so a dropped attempt unwinds at once.
class ScriptedProvider final : public Provider {
public:
  ScriptedProvider() : state_(std::make_shared<ScriptState>()) {}

  void answer(CompleteResult result, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lock(state_->m);
    state_->answers.emplace_back(std::move(result), delay);
  }
  void answer_stream(StreamAnswer a) {
    std::lock_guard lock(state_->m);
    state_->stream_answers.push_back(std::move(a));
  }
  int calls() const { return state_->calls.load(); }
  int unwound() const { return state_->unwound.load(); }
  int streams_dropped() const { return state_->streams_dropped.load(); }
  std::vector<ProviderRequest> requests() const {
    std::lock_guard lock(state_->m);
    return state_->requests;
  }

  std::string slug() const override { return "scripted"; }

  Task<CompleteResult> complete(ProviderRequest request) const override {
    auto [result, delay] = take(request, state_->answers,
                                std::pair<CompleteResult, std::chrono::milliseconds>(
                                    unexpected(ProviderError::transport("script exhausted")), 0ms));
    auto guard = begin_attempt(request.attempt, slug(), request.model);
    UnwindCounter unwind{state_->unwound};
    if (delay > 0ms) co_await sleep_for(delay);
    unwind.done = true;
    if (guard) {
      if (result)
        guard->finish_success(result->usage, UsageCompleteness::final);
      else
        guard->finish_error(result.error());
    }
    co_return std::move(result);
  }

  Task<StreamResult> stream(ProviderRequest request) const override {
    StreamAnswer a =
        take(request, state_->stream_answers, refuses(ProviderError::transport("script exhausted")));
    auto guard = begin_attempt(request.attempt, slug(), request.model);
    UnwindCounter unwind{state_->unwound};
    if (a.open_delay > 0ms) co_await sleep_for(a.open_delay);
    unwind.done = true;
    if (a.error) {
      if (guard) guard->finish_error(*a.error);
      co_return unexpected(*a.error);
    }
    ProviderStream s = std::make_unique<ScriptedStream>(std::move(a.items), state_);
    if (guard) s = std::make_unique<ObservedStream>(std::move(*guard), std::move(s));
    co_return std::move(s);
  }

private:
  template <class A> A take(const ProviderRequest& request, std::deque<A>& queue, A fallback) const {
    ++state_->calls;
    std::lock_guard lock(state_->m);
    state_->requests.push_back(request);
    if (queue.empty()) return fallback;
    A a = std::move(queue.front());
    queue.pop_front();
    return a;
  }

  std::shared_ptr<ScriptState> state_;
};

ProviderResponse ok_response(std::uint64_t tokens_in = 3) {
  ProviderResponse r;
  r.body = {{"ok", true}};
  r.usage.tokens_in = tokens_in;
  return r;
}

StreamItem chunk(std::string bytes) {
  StreamChunk c;
  c.bytes = std::move(bytes);
  return c;
}

StreamItem final_chunk() {
  StreamChunk c;
  c.done = true;
  return c;
}

ProviderRequest request_for(const std::optional<AttemptContext>& context = std::nullopt) {
  ProviderRequest r;
  r.model = "m-1";
  r.headers.set("X-Trace", "t");
  r.body = {{"messages", nlohmann::json::array({"hi"})}};
  r.attempt = context;
  return r;
}

struct Fixture {
  std::shared_ptr<ScriptedProvider> inner = std::make_shared<ScriptedProvider>();
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
  ResilientProvider provider{inner, clock};

  CompleteResult complete(std::optional<AttemptContext> context = std::nullopt) {
    return run_sync(provider.complete(request_for(context)));
  }
  StreamResult stream(std::optional<AttemptContext> context = std::nullopt) {
    return run_sync(provider.stream(request_for(context)));
  }
};

// Reads a stream to its end (or first error item), noting each item.
std::vector<StreamItem> drain(ProviderStream stream) {
  return run_sync([](ProviderStream s) -> Task<std::vector<StreamItem>> {
    std::vector<StreamItem> items;
    while (auto item = co_await s->next()) {
      bool error = !*item;
      items.push_back(std::move(*item));
      if (error) {
        EXPECT_FALSE(co_await s->next()) << "nothing after an error item";
        break;
      }
    }
    co_return items;
  }(std::move(stream)));
}

std::vector<AttemptOutcome> outcomes(const std::vector<AttemptObservation>& records) {
  std::vector<AttemptOutcome> out;
  for (const auto& r : records)
    if (std::holds_alternative<AttemptFinished>(r.phase)) out.push_back(finished(r).outcome);
  return out;
}

TEST(Resilience, BackoffSchedule) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::tuple<std::chrono::nanoseconds, std::uint32_t, std::chrono::nanoseconds>> cases = {
      {200ms, 0, 200ms},
      {200ms, 1, 400ms},
      {200ms, 2, 800ms},
      {200ms, 3, 1600ms},
      {200ms, 4, 3200ms},
      {200ms, 5, 6400ms},
      {200ms, 6, 12800ms},
      {200ms, 7, 25600ms},
      {200ms, 8, 30s},
      {200ms, 31, 30s},
      {200ms, 32, 30s},
      {200ms, kMax, 30s},
      // From n = 32 the multiplier is 2^32 - 1, not 2^32.
      {1ns, 31, 2147483648ns},
      {1ns, 32, 4294967295ns},
      {1ns, kMax, 4294967295ns},
      {6ns, 40, 25769803770ns},
      {7ns, 32, 30s},
      {std::chrono::nanoseconds::max(), 1, 30s}, // the product would overflow
  };
  for (const auto& [base, n, expected] : cases)
    EXPECT_EQ(backoff_delay(base, n), expected) << base.count() << "ns, n = " << n;
}

TEST(Resilience, DurationFromSecs) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::chrono::nanoseconds longest =
      std::chrono::seconds(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
  std::vector<std::pair<std::optional<double>, std::chrono::nanoseconds>> cases = {
      {std::nullopt, 120s}, {0.0, 1ms},    {-5.0, 1ms},      {kNaN, 1ms},     {-kInf, 1ms},
      {0.2, 200ms},         {2.5, 2500ms}, {1e300, longest}, {kInf, longest},
  };
  for (const auto& [secs, expected] : cases)
    EXPECT_EQ(duration_from_secs(secs, 120s), expected) << (secs ? *secs : -1.0);
}

TEST(Resilience, WhichErrorsAreRetried) {
  struct Case {
    ProviderError error;
    bool retried;
    bool counted; // against the breaker: the provider's or the network's doing
  };
  std::vector<Case> cases = {
      {ProviderError::rate_limited(), true, true},
      {ProviderError::transport("reset"), true, true},
      {ProviderError::timeout(1s), true, true},
      {ProviderError::upstream(500, "x", std::nullopt), true, true},
      {ProviderError::upstream(503, std::nullopt, std::nullopt), true, true},
      {ProviderError::upstream(408, std::nullopt, std::nullopt), false, true},
      {ProviderError::upstream(499, std::nullopt, std::nullopt), false, false},
      {ProviderError::upstream(404, "not found", "abc"), false, false},
      {ProviderError::invalid_request("bad"), false, false},
      {ProviderError::auth(), false, false},
      {ProviderError::circuit_open(), false, true},
  };
  for (const auto& c : cases) {
    const std::string name = c.error.to_string();
    EXPECT_EQ(should_retry(c.error), c.retried) << name;
    Fixture f;
    f.provider.set_max_retries(2);
    for (int i = 0; i < 3; ++i)
      f.inner->answer(unexpected(c.error));
    auto result = f.complete();
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().to_string(), name) << "passed through unchanged";
    EXPECT_EQ(f.inner->calls(), c.retried ? 3 : 1) << name;
    const std::vector<std::chrono::nanoseconds> backoff = {200ms, 400ms};
    EXPECT_EQ(f.clock->sleeps(), c.retried ? backoff : std::vector<std::chrono::nanoseconds>()) << name;
    EXPECT_EQ(f.provider.breaker()->consecutive_failures(), c.counted ? 1u : 0u)
        << name << ": at most one failure per logical call";
    EXPECT_EQ(breaker_counts(c.error), c.counted) << name;
  }

  Fixture once; // no retries configured: one attempt only
  once.inner->answer(unexpected(ProviderError::upstream(503, std::nullopt, std::nullopt)));
  EXPECT_FALSE(once.complete());
  EXPECT_EQ(once.inner->calls(), 1);
  EXPECT_EQ(once.provider.breaker()->consecutive_failures(), 1u);
}

TEST(Resilience, RetriesWithBackoffThenSucceeds) {
  Fixture f;
  EXPECT_EQ(f.provider.slug(), "scripted");
  f.provider.set_max_retries(2);
  for (int i = 0; i < 4; ++i)
    f.provider.breaker()->record_failure();
  f.inner->answer(unexpected(ProviderError::rate_limited()));
  f.inner->answer(unexpected(ProviderError::rate_limited()));
  f.inner->answer(ok_response(9));
  Observed obs;
  auto result = f.complete(obs.context);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->attempts, 3u);
  EXPECT_EQ(result->usage.tokens_in, 9u);
  EXPECT_EQ(f.clock->sleeps(), (std::vector<std::chrono::nanoseconds>{200ms, 400ms}));
  EXPECT_EQ(f.provider.breaker()->consecutive_failures(), 0u) << "the success reset the breaker";

  // Every attempt got the whole request, on a context of its own under the call's.
  auto seen = f.inner->requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.body, request_for().body);
    EXPECT_EQ(r.model, "m-1");
    EXPECT_EQ(r.headers.get("x-trace"), "t");
    ASSERT_TRUE(r.attempt);
    EXPECT_EQ(&r.attempt->shared(), obs.shared.get());
  }
  seen[0].attempt->cancel();
  EXPECT_FALSE(seen[1].attempt->cancelled()) << "attempts do not share a cancellation node";
  EXPECT_FALSE(obs.context.cancelled());

  auto records = obs.records();
  ASSERT_EQ(records.size(), 6u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].ordinal, i / 2 + 1);
    EXPECT_EQ(std::holds_alternative<AttemptStarted>(records[i].phase), i % 2 == 0);
  }
  EXPECT_EQ(records[4].attempt_id, "att_000102030405060708090a0b0c0d0e0f_0000000000000003");
  EXPECT_EQ(outcomes(records),
            (std::vector<AttemptOutcome>{AttemptOutcome::upstream_refused, AttemptOutcome::upstream_refused,
                                         AttemptOutcome::succeeded}));
  EXPECT_EQ(finished(records[1]).http_status, 429);

  Fixture plain; // an unobserved call stays unobserved
  plain.inner->answer(ok_response());
  ASSERT_TRUE(plain.complete());
  EXPECT_FALSE(plain.inner->requests().at(0).attempt);
}

TEST(Resilience, BreakerOpensAfterFiveFailedCallsAndLetsATrialThroughAfterTheCooldown) {
  Fixture f;
  f.provider.set_max_retries(1);
  auto fail_next = [&](int n) {
    for (int i = 0; i < n; ++i)
      f.inner->answer(unexpected(ProviderError::upstream(503, std::nullopt, std::nullopt)));
  };
  fail_next(10);
  for (int call = 0; call < 5; ++call) {
    auto r = f.complete();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<ProviderError::Upstream>());
  }
  EXPECT_EQ(f.inner->calls(), 10) << "each call retried once";

  Observed obs;
  auto refused = f.complete(obs.context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "circuit open (upstream failing)");
  auto refused_stream = f.stream(obs.context);
  ASSERT_FALSE(refused_stream);
  EXPECT_TRUE(refused_stream.error().is<ProviderError::CircuitOpen>());
  EXPECT_EQ(f.inner->calls(), 10) << "nothing sent while open";
  EXPECT_TRUE(obs.records().empty()) << "no attempt was made";
  EXPECT_EQ(f.provider.breaker()->consecutive_failures(), 5u) << "a refused call records nothing";

  f.clock->advance(30s);
  fail_next(2);
  EXPECT_TRUE(f.complete().error().is<ProviderError::Upstream>()) << "the trial call went through";
  EXPECT_EQ(f.inner->calls(), 12);
  f.clock->advance(29s);
  EXPECT_TRUE(f.complete().error().is<ProviderError::CircuitOpen>()) << "a failed trial re-opens for 30 s";
  f.clock->advance(1s);
  f.inner->answer(ok_response());
  ASSERT_TRUE(f.complete());
  EXPECT_EQ(f.provider.breaker()->consecutive_failures(), 0u);
  EXPECT_TRUE(f.provider.breaker()->allow());
}

TEST(Resilience, CallersOwnFailuresNeverOpenTheBreaker) {
  Fixture f;
  const std::vector<ProviderError> rejections = {
      ProviderError::upstream(400, "bad", std::nullopt), ProviderError::auth(),
      ProviderError::upstream(404, std::nullopt, std::nullopt),
      ProviderError::upstream(422, "no", std::nullopt),
      ProviderError::invalid_request("messages[0].role must be a string")};
  for (int round = 0; round < 4; ++round)
    for (const ProviderError& e : rejections) {
      f.inner->answer(unexpected(e));
      EXPECT_EQ(f.complete().error().to_string(), e.to_string());
      f.inner->answer_stream(refuses(e));
      EXPECT_EQ(f.stream().error().to_string(), e.to_string());
    }
  EXPECT_EQ(f.inner->calls(), 40) << "every call went through";
  EXPECT_EQ(f.provider.breaker()->consecutive_failures(), 0u);
  EXPECT_TRUE(f.provider.breaker()->allow());

  // Rejections neither close nor reset a count of real failures.
  for (int i = 0; i < 4; ++i) {
    f.inner->answer(unexpected(ProviderError::upstream(502, std::nullopt, std::nullopt)));
    EXPECT_FALSE(f.complete());
    f.inner->answer(unexpected(ProviderError::auth()));
    EXPECT_FALSE(f.complete());
  }
  EXPECT_EQ(f.provider.breaker()->consecutive_failures(), 4u);
  f.inner->answer_stream(refuses(ProviderError::timeout(1s)));
  EXPECT_TRUE(f.stream().error().is<ProviderError::Timeout>());
  EXPECT_TRUE(f.complete().error().is<ProviderError::CircuitOpen>()) << "five failures of the provider";
}

TEST(Resilience, AttemptDeadlineCancelsTheAttemptAndIsRetried) {
  Fixture f;
  f.provider.set_request_timeout(200ms).set_max_retries(1);
  f.inner->answer(ok_response(), 60s);
  f.inner->answer(ok_response(5));
  Observed obs;
  auto began = std::chrono::steady_clock::now();
  auto result = f.complete(obs.context);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  EXPECT_EQ(result->attempts, 2u);
  EXPECT_EQ(f.inner->unwound(), 1) << "the late attempt was dropped";
  EXPECT_EQ(f.clock->sleeps(), (std::vector<std::chrono::nanoseconds>{200ms})) << "a timeout is retried";

  auto seen = f.inner->requests();
  EXPECT_TRUE(seen[0].attempt->cancelled());
  EXPECT_FALSE(seen[1].attempt->cancelled());
  EXPECT_FALSE(obs.context.cancelled()) << "only the attempt is cancelled, not the call";
  EXPECT_EQ(outcomes(obs.records()),
            (std::vector<AttemptOutcome>{AttemptOutcome::cancelled, AttemptOutcome::succeeded}))
      << "the flag is set before the attempt unwinds";

  Fixture last;
  last.provider.set_request_timeout(200ms);
  last.inner->answer(ok_response(), 60s);
  auto timed_out = last.complete();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().to_string(), "timed out after 0.2s");
  EXPECT_EQ(timed_out.error().code(), "timeout");
  EXPECT_EQ(timed_out.error().http_status(), 504);
  EXPECT_EQ(last.provider.breaker()->consecutive_failures(), 1u);
}

TEST(Resilience, CancellingTheCallDropsTheAttemptAndRecordsNothing) {
  Fixture f;
  f.inner->answer(ok_response(), 60s);
  Observed obs;
  std::promise<bool> done;
  CallCancel call =
      start(f.provider.complete(request_for(obs.context)),
            [&](std::exception_ptr e, std::optional<CompleteResult>) { done.set_value(e != nullptr); });
  ASSERT_TRUE(testing::eventually([&] { return f.inner->calls() == 1; }));
  call.cancel();
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get()) << "the call unwound";
  EXPECT_EQ(f.inner->unwound(), 1);
  EXPECT_EQ(f.provider.breaker()->consecutive_failures(), 0u);
  EXPECT_EQ(outcomes(obs.records()), std::vector<AttemptOutcome>{AttemptOutcome::abandoned});
}

TEST(Resilience, StreamOpenedOnTheThirdAttemptStampsEveryChunk) {
  Fixture f;
  f.provider.set_max_retries(3);
  f.provider.breaker()->record_failure();
  f.inner->answer_stream(refuses(ProviderError::upstream(503, std::nullopt, std::nullopt)));
  f.inner->answer_stream(refuses(ProviderError::transport("reset")));
  f.inner->answer_stream(delivers({{0ms, chunk("a")}, {0ms, chunk("b")}, {0ms, final_chunk()}}));
  Observed obs;
  auto opened = f.stream(obs.context);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(f.clock->sleeps(), (std::vector<std::chrono::nanoseconds>{200ms, 400ms}));
  EXPECT_EQ(f.provider.breaker()->consecutive_failures(), 0u) << "an opened stream is a success";
  auto items = drain(std::move(*opened));
  ASSERT_EQ(items.size(), 3u);
  for (const auto& item : items) {
    ASSERT_TRUE(item);
    EXPECT_EQ(item->attempts, 3u);
  }
  EXPECT_EQ(items[1]->bytes, "b");
  EXPECT_TRUE(items[2]->done);
  EXPECT_EQ(outcomes(obs.records()),
            (std::vector<AttemptOutcome>{AttemptOutcome::upstream_refused, AttemptOutcome::local_failure,
                                         AttemptOutcome::succeeded}));
}

TEST(Resilience, StreamOpenTimeout) {
  Fixture f;
  EXPECT_EQ(f.provider.open_timeout(), 30s);
  EXPECT_EQ(ProviderError::timeout(f.provider.open_timeout()).to_string(), "timed out after 30s");
  f.provider.set_open_timeout(200ms).set_request_timeout(1ms); // the request timeout does not apply
  f.inner->answer_stream(delivers({{0ms, final_chunk()}}, 60s));
  Observed obs;
  auto began = std::chrono::steady_clock::now();
  auto opened = f.stream(obs.context);
  ASSERT_FALSE(opened);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  EXPECT_EQ(opened.error().to_string(), "timed out after 0.2s");
  EXPECT_EQ(f.inner->unwound(), 1);
  EXPECT_EQ(outcomes(obs.records()), std::vector<AttemptOutcome>{AttemptOutcome::cancelled});
  EXPECT_EQ(f.provider.breaker()->consecutive_failures(), 1u);
}

TEST(Resilience, IdleTimeoutEndsASilentStream) {
  struct Case {
    const char* name;
    std::vector<Timed> items;
    std::size_t chunks_before;
  };
  std::vector<Case> cases = {
      {"silent after the first chunk", {{0ms, chunk("a")}, {60s, final_chunk()}}, 1},
      {"silent from the start", {{60s, chunk("a")}, {0ms, final_chunk()}}, 0},
  };
  for (auto& c : cases) {
    Fixture f;
    f.provider.set_idle_timeout(200ms);
    f.inner->answer_stream(delivers(std::move(c.items)));
    Observed obs;
    auto began = std::chrono::steady_clock::now(); // the idle deadline starts inside stream()
    auto opened = f.stream(obs.context);
    ASSERT_TRUE(opened) << c.name;
    auto items = drain(std::move(*opened));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms) << c.name;
    ASSERT_EQ(items.size(), c.chunks_before + 1) << c.name << ": the chunks, then one Timeout, then the end";
    for (std::size_t i = 0; i < c.chunks_before; ++i)
      EXPECT_TRUE(items[i]) << c.name;
    ASSERT_FALSE(items.back()) << c.name;
    EXPECT_EQ(items.back().error().to_string(), "timed out after 0.2s") << c.name;
    EXPECT_EQ(f.inner->streams_dropped(), 1) << c.name << ": the inner stream was dropped";
    EXPECT_TRUE(f.inner->requests().at(0).attempt->cancelled()) << c.name;
    EXPECT_EQ(outcomes(obs.records()), std::vector<AttemptOutcome>{AttemptOutcome::cancelled}) << c.name;
    EXPECT_EQ(f.provider.breaker()->consecutive_failures(), 0u)
        << c.name << ": reading failures are not recorded";
  }
}

TEST(Resilience, IdleDeadlineMovesWithEveryItem) {
  Fixture f;
  f.provider.set_idle_timeout(700ms);
  std::vector<Timed> items;
  for (int i = 0; i < 12; ++i)
    items.push_back({100ms, chunk("x")});
  items.push_back({100ms, final_chunk()});
  f.inner->answer_stream(delivers(std::move(items)));
  auto opened = f.stream();
  ASSERT_TRUE(opened);
  auto began = std::chrono::steady_clock::now();
  auto got = drain(std::move(*opened));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1300ms) << "longer in all than the idle limit";
  ASSERT_EQ(got.size(), 13u);
  for (const auto& item : got)
    EXPECT_TRUE(item);
}

TEST(Resilience, ItemAlreadyWaitingIsTakenAfterASlowConsumer) {
  Fixture f;
  f.provider.set_idle_timeout(100ms);
  f.inner->answer_stream(delivers({{0ms, chunk("a")}, {0ms, chunk("b")}, {0ms, final_chunk()}}));
  auto opened = f.stream();
  ASSERT_TRUE(opened);
  auto got = run_sync([](ProviderStream s) -> Task<std::vector<StreamItem>> {
    std::vector<StreamItem> items;
    for (;;) {
      co_await sleep_for(300ms); // longer than the idle limit
      auto item = co_await s->next();
      if (!item) break;
      items.push_back(std::move(*item));
    }
    co_return items;
  }(std::move(*opened)));
  ASSERT_EQ(got.size(), 3u);
  for (const auto& item : got)
    EXPECT_TRUE(item);
}

TEST(Resilience, WithoutOrWithAHugeIdleLimitAPauseIsFine) {
  std::vector<std::optional<std::chrono::nanoseconds>> limits = {std::nullopt, duration_from_secs(1e300, 1s)};
  for (const auto& limit : limits) {
    Fixture f;
    f.provider.set_idle_timeout(limit);
    f.inner->answer_stream(delivers({{250ms, chunk("a")}, {0ms, final_chunk()}}));
    auto opened = f.stream();
    ASSERT_TRUE(opened);
    auto got = drain(std::move(*opened));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0] && got[1]);
  }
}

TEST(Resilience, StreamReadFailuresAreNeitherRetriedNorRecorded) {
  Fixture f;
  f.provider.set_max_retries(3);
  f.provider.breaker()->record_failure();
  f.inner->answer_stream(
      delivers({{0ms, chunk("a")}, {0ms, StreamItem(unexpected(ProviderError::transport("reset")))}}));
  auto opened = f.stream();
  ASSERT_TRUE(opened);
  auto got = drain(std::move(*opened));
  ASSERT_EQ(got.size(), 2u);
  ASSERT_FALSE(got[1]);
  EXPECT_EQ(got[1].error().to_string(), "transport error: reset");
  EXPECT_EQ(f.inner->calls(), 1);
  EXPECT_EQ(f.provider.breaker()->consecutive_failures(), 0u);
}

TEST(Resilience, FullObservationChannelCountsDroppedRecords) {
  Fixture f;
  f.provider.set_max_retries(1);
  f.inner->answer(unexpected(ProviderError::upstream(502, std::nullopt, std::nullopt)));
  f.inner->answer(ok_response());
  Observed obs(1);
  ASSERT_TRUE(f.complete(obs.context));
  auto records = obs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ordinal, 1u);
  EXPECT_TRUE(std::holds_alternative<AttemptStarted>(records[0].phase));
  EXPECT_EQ(obs.shared->dropped.load(), 3u);
}

TEST(Resilience, ConcurrentCallsShareOneBreaker) {
  auto inner = std::make_shared<ScriptedProvider>();
  auto provider = std::make_shared<ResilientProvider>(inner);
  constexpr int kCalls = 24;
  for (int i = 0; i < kCalls; ++i)
    inner->answer(unexpected(ProviderError::upstream(503, std::nullopt, std::nullopt)), 5ms);
  std::atomic<int> upstream{0}, refused{0};
  std::latch all_done(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    start(provider->complete(request_for()), [&](std::exception_ptr e, std::optional<CompleteResult> r) {
      if (!e && r && !*r) {
        if (r->error().is<ProviderError::Upstream>()) ++upstream;
        if (r->error().is<ProviderError::CircuitOpen>()) ++refused;
      }
      all_done.count_down();
    });
  }
  all_done.wait();
  EXPECT_EQ(upstream + refused, kCalls);
  EXPECT_EQ(upstream.load(), inner->calls()) << "a refused call sends nothing";
  EXPECT_GE(upstream.load(), 5);
  EXPECT_EQ(provider->breaker()->consecutive_failures(), static_cast<std::uint32_t>(upstream.load()));
  EXPECT_FALSE(provider->breaker()->allow());
}

// A minimal JSON-over-HTTP provider on the real client, observing its
// attempts as a family transport does: enough to drive the decorator
// against a real server.
class HttpJsonProvider final : public Provider {
public:
  explicit HttpJsonProvider(std::string url) : url_(std::move(url)) {}
  std::string slug() const override { return "local"; }

  Task<CompleteResult> complete(ProviderRequest request) const override {
    auto guard = begin_attempt(request.attempt, slug(), request.model);
    HttpRequest http;
    http.url = url_;
    http.headers = request.headers;
    http.body = request.body.dump();
    auto answer = co_await client_.post(std::move(http));
    if (!answer) co_return fail(guard, ProviderError::from_http(answer.error()));
    if (guard) guard->facts().record_headers(answer->status, answer->headers, std::nullopt);
    if (answer->status >= 300)
      co_return fail(guard, error_for_response(answer->status, answer->headers, answer->body, std::nullopt));
    ProviderResponse response;
    response.status = answer->status;
    response.body = nlohmann::json::parse(answer->body);
    if (guard) guard->finish_success(std::nullopt, UsageCompleteness::unavailable);
    co_return response;
  }

  Task<StreamResult> stream(ProviderRequest) const override {
    co_return unexpected(ProviderError::invalid_request("not streamed here"));
  }

private:
  static CompleteResult fail(std::optional<AttemptGuard>& guard, ProviderError error) {
    if (guard) guard->finish_error(error);
    return unexpected(std::move(error));
  }

  std::string url_;
  HttpClient client_;
};

TEST(Resilience, OverHttpATimedOutExchangeIsAbandonedAndTheCallRetried) {
  std::atomic<int> seen{0};
  std::atomic<bool> first_abandoned{false};
  TestServer server([&](const ReceivedRequest&, Connection& c) {
    switch (++seen) {
    case 1: // never answers; the client must hang up
      first_abandoned = c.wait_peer_closed(15s);
      break;
    case 2:
      c.respond(503, "busy", {{"x-request-id", "rid-2"}});
      break;
    default:
      c.respond(200, R"({"ok":true})");
    }
  });
  auto clock = std::make_shared<SteppedClock>();
  ResilientProvider provider(std::make_shared<HttpJsonProvider>(server.url("/v1/chat")), clock);
  provider.set_request_timeout(300ms).set_max_retries(2);
  Observed obs;
  auto result = run_sync(provider.complete(request_for(obs.context)));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->attempts, 3u);
  EXPECT_EQ(result->body, nlohmann::json({{"ok", true}}));
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::nanoseconds>{200ms, 400ms}));
  EXPECT_TRUE(testing::eventually([&] { return first_abandoned.load(); })) << "the late exchange was aborted";

  auto records = obs.records();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(outcomes(records),
            (std::vector<AttemptOutcome>{AttemptOutcome::cancelled, AttemptOutcome::upstream_refused,
                                         AttemptOutcome::succeeded}));
  EXPECT_EQ(finished(records[3]).http_status, 503);
  EXPECT_EQ(finished(records[3]).request_id, "rid-2");
  EXPECT_EQ(finished(records[5]).http_status, 200);
  EXPECT_EQ(records[5].provider, "local");
  EXPECT_EQ(records[5].model, "m-1");
}

} // namespace
} // namespace korvel
