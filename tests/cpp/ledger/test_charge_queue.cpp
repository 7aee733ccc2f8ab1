// The local queue of a shared ledger's pending charges, without a server.
#include "core/saturating.h"
#include "ledger/charge_queue.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace korvel::ledger {
namespace {

// The queued charges from the front, as (number, scope, tokens).
std::vector<std::tuple<std::uint64_t, std::string, std::uint64_t>> front(const ChargeQueue& q,
                                                                         std::size_t n) {
  std::vector<std::tuple<std::uint64_t, std::string, std::uint64_t>> out;
  for (std::size_t i = 0; i < n; ++i)
    out.emplace_back(q[i].number, q[i].scope, q[i].tokens);
  return out;
}

TEST(ChargeQueue, NumbersChargesInTheOrderTheyCome) {
  ChargeQueue q(8, 256);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.next_batch(), 0u);
  q.push("a", 5);
  q.push("b", 7);
  q.push("a", 1);
  EXPECT_EQ(q.size(), 3u);
  ASSERT_EQ(q.next_batch(), 3u);
  using C = std::tuple<std::uint64_t, std::string, std::uint64_t>;
  EXPECT_EQ(front(q, 3), (std::vector<C>{{1, "a", 5}, {2, "b", 7}, {3, "a", 1}}));
  EXPECT_EQ(q.pending("a"), 6u);
  EXPECT_EQ(q.pending("b"), 7u);
  EXPECT_EQ(q.pending("c"), 0u);

  // Applied charges leave from the front and take their tokens off the scope.
  q.pop_applied();
  EXPECT_EQ(q.pending("a"), 1u);
  q.pop_applied();
  EXPECT_EQ(q.pending("b"), 0u);
  q.push("b", 2); // numbering goes on
  ASSERT_EQ(q.next_batch(), 2u);
  EXPECT_EQ(front(q, 2), (std::vector<C>{{3, "a", 1}, {4, "b", 2}}));
  q.pop_applied();
  q.pop_applied();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.pending("a"), 0u);

  // Cleared (a forked child's ledger), numbering starts again.
  q.push("c", 3);
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.pending("c"), 0u);
  q.push("c", 4);
  ASSERT_EQ(q.next_batch(), 1u);
  EXPECT_EQ(q[0].number, 1u);
}

TEST(ChargeQueue, ChargesPastTheBoundFoldPerScopeAndAreNumberedAfterTheQueue) {
  ChargeQueue q(3, 256);
  std::map<std::string, std::uint64_t> sent;
  for (std::uint64_t i = 1; i <= 11; ++i)
    q.push(i % 2 ? "a" : "b", i);
  q.push("huge", kU64Max - 1);
  q.push("huge", 7);
  // Three one by one, then one folded amount per scope (a, b, huge).
  EXPECT_EQ(q.size(), 3u + 3u);
  EXPECT_EQ(q.pending("a"), 1u + 3 + 5 + 7 + 9 + 11);
  EXPECT_EQ(q.pending("b"), 2u + 4 + 6 + 8 + 10);
  EXPECT_EQ(q.pending("huge"), kU64Max);

  // Nothing folded is numbered before the queue has room.
  ASSERT_EQ(q.next_batch(), 3u);
  for (std::uint64_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(q[0].number, n);
    EXPECT_EQ(q[0].tokens, n);
    sent[q[0].scope] += q[0].tokens;
    q.pop_applied();
  }
  // Then the folded amounts, numbered after every charge queued before them;
  // a charge taken meanwhile folds too rather than overtake them.
  q.push("a", 100);
  EXPECT_EQ(q.size(), 3u);
  std::uint64_t next = 4;
  while (std::size_t n = q.next_batch()) {
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(q[0].number, next++);
      sent[q[0].scope] = sat_add(sent[q[0].scope], q[0].tokens);
      q.pop_applied();
    }
  }
  EXPECT_EQ(next, 7u); // one charge per scope
  EXPECT_EQ(sent["a"], 1u + 3 + 5 + 7 + 9 + 11 + 100);
  EXPECT_EQ(sent["b"], 2u + 4 + 6 + 8 + 10);
  EXPECT_EQ(sent["huge"], kU64Max);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.pending("a"), 0u);
  EXPECT_EQ(q.pending("huge"), 0u);
}

TEST(ChargeQueue, BatchesHoldAtMostTheBatchSizeFromTheFront) {
  struct Case {
    std::size_t charges, batch;
    std::vector<std::size_t> batches;
  };
  const std::vector<Case> cases = {
      {600, 256, {256, 256, 88}},
      {256, 256, {256}},
      {1, 256, {1}},
      {7, 3, {3, 3, 1}},
  };
  for (const Case& c : cases) {
    ChargeQueue q(65536, c.batch);
    for (std::size_t i = 0; i < c.charges; ++i)
      q.push("s" + std::to_string(i % 5), 1);
    std::vector<std::size_t> batches;
    std::uint64_t next = 1;
    while (std::size_t n = q.next_batch()) {
      batches.push_back(n);
      for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(q[i].number, next + i);
      // A batch is applied from its front; the next starts where it stopped.
      for (std::size_t i = 0; i < n; ++i)
        q.pop_applied();
      next += n;
    }
    EXPECT_EQ(batches, c.batches) << c.charges << " charges in batches of " << c.batch;
    EXPECT_TRUE(q.empty());
  }
}

TEST(ChargeQueue, TellsAppliedFromUnappliedByTheServersMark) {
  ChargeQueue q(2, 256);
  q.push("a", 5);  // 1
  q.push("b", 7);  // 2
  q.push("a", 1);  // folded: the queue holds two
  q.push("a", 10); // folded with it
  EXPECT_EQ(q.pending_after("a", 0), 16u);
  EXPECT_EQ(q.pending_after("a", 1), 11u); // charge 1 applied, not yet acknowledged
  EXPECT_EQ(q.pending_after("b", 1), 7u);
  EXPECT_EQ(q.pending_after("b", 9), 0u);
  using Waiting = std::tuple<std::string, std::uint64_t, std::uint64_t>;
  std::vector<Waiting> waiting;
  for (const auto& w : q.waiting())
    waiting.emplace_back(w.scope, w.charges, w.tokens);
  EXPECT_EQ(waiting, (std::vector<Waiting>{{"a", 3, 16}, {"b", 1, 7}}));

  ASSERT_EQ(q.next_batch(), 2u);
  q.pop_applied_through(1);
  EXPECT_EQ(q.last_applied(), 1u);
  q.drop_all();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.pending("a"), 0u);
  // Numbers handed out stay used: the server's mark may cover them.
  q.push("c", 1);
  ASSERT_EQ(q.next_batch(), 1u);
  EXPECT_GT(q[0].number, 2u);
  q.pop_applied_through(0); // an acknowledgement for a dropped charge changes nothing
  EXPECT_EQ(q.size(), 1u);
}

} // namespace
} // namespace korvel::ledger
