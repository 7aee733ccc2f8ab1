/*
 * Tests the bounded channel from make_channel, which returns a copyable Sender and a Receiver
 * sharing one buffer of the given capacity. Senders add items with try_send, the awaitable send,
 * try_send_or_notify or push, and end the stream with finish or when the last copy goes away. The
 * receiver takes items with receive, or with try_receive and an optional wake-up callback, and can
 * close to refuse further sends. Each side wakes the other: blocked senders once half the room is
 * free or the receiver closes, and waiting receivers on the next item or the end.
 */
#include "providers/runtime/channel.h"
#include "tests/cpp/support/run_sync.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::run_sync;

TEST(Channel, EndComesAfterEveryBufferedItem) {
  // Capacity 8 leaves room for all three without waiting.
  auto [tx, rx] = make_channel<std::string>(8);
  for (std::string s : {"a", "b", "c"})
    ASSERT_EQ(tx.try_send(s), SendResult::sent);
  tx.finish();
  std::string a = "late";
  EXPECT_EQ(tx.try_send(a), SendResult::closed) << "nothing is accepted after the end";
  // receive() yields the buffered items in order, then nullopt.
  auto got = run_sync([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await rx.receive())
      out.push_back(*item);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Channel, DroppingTheLastSenderEndsTheChannel) {
  auto [tx, rx] = make_channel<int>(4);
  {
    // A copy of the sender; while tx still exists, losing the copy does not end the channel.
    Sender<int> copy = tx;
    int v = 1;
    ASSERT_EQ(copy.try_send(v), SendResult::sent);
  }
  EXPECT_EQ(rx.try_receive().state, Receiver<int>::Polled::State::item);
  EXPECT_EQ(rx.try_receive().state, Receiver<int>::Polled::State::empty) << "one copy is still alive";
  {
    // tx was the last sender, so destroying it ends the channel.
    auto gone = std::move(tx);
  }
  EXPECT_EQ(rx.try_receive().state, Receiver<int>::Polled::State::end);
}

TEST(Channel, OrderAndBoundAcrossThreads) {
  constexpr int kItems = 20000;
  auto [tx, rx] = make_channel<int>(4);
  std::promise<bool> produced;
  start(
      [](Sender<int> s) -> Task<bool> {
        for (int i = 0; i < kItems; ++i)
          if (!co_await s.send(i)) co_return false;
        co_return true;
      }(tx),
      [&](std::exception_ptr e, std::optional<bool> ok) { produced.set_value(!e && ok && *ok); });
  // Without this reset the test's copy would keep the channel open and the receive loop would
  // never end.
  tx = Sender<int>(); // the producer's copy is now the last one
  auto in_order = run_sync([&]() -> Task<int> {
    int expected = 0;
    while (auto v = co_await rx.receive()) {
      // An item out of order ends the loop with -1.
      if (*v != expected) co_return -1;
      ++expected;
    }
    co_return expected;
  }());
  EXPECT_EQ(in_order, kItems);
  EXPECT_TRUE(produced.get_future().get());
  // Capacity 4 bounds the buffer even with 20000 items going through.
  EXPECT_LE(rx.high_water(), 4u);
}

TEST(Channel, ReceiverGoneFailsSendsAndWakesBlockedOnes) {
  auto [tx, rx] = make_channel<int>(1);
  int v = 1;
  ASSERT_EQ(tx.try_send(v), SendResult::sent);
  std::promise<bool> blocked_result;
  // The buffer of 1 is full, so this send waits; the sleep lets it park before close.
  start([](Sender<int> s) -> Task<bool> { co_return co_await s.send(2); }(tx),
        [&](std::exception_ptr e, std::optional<bool> ok) { blocked_result.set_value(!e && ok && *ok); });
  std::this_thread::sleep_for(20ms);
  // Closing the receiver resumes the waiting send with false.
  rx.close();
  auto fut = blocked_result.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(fut.get());
  int w = 3;
  EXPECT_EQ(tx.try_send(w), SendResult::closed);
  EXPECT_TRUE(tx.receiver_closed());
}

TEST(Channel, FullProducerIsToldWhenThereIsRoom) {
  auto [tx, rx] = make_channel<int>(4);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(tx.try_send(i), SendResult::sent);
  std::atomic<int> calls{0};
  int extra = 99;
  ASSERT_EQ(tx.try_send_or_notify(extra, [&] { ++calls; }), SendResult::full);
  EXPECT_EQ(extra, 99) << "a refused item is left with the sender";
  // The callback fires once free room reaches half of 4, that is after the second take, and not
  // again.
  rx.try_receive();
  EXPECT_EQ(calls.load(), 0) << "3 of 4 still buffered";
  rx.try_receive();
  EXPECT_EQ(calls.load(), 1) << "half the room is free";
  rx.try_receive();
  EXPECT_EQ(calls.load(), 1) << "told once";
  // A receiver going away also wakes a waiting producer.
  for (int i = 0; i < 3; ++i)
    tx.try_send(i);
  // After one item remained and three more were sent, the buffer is full again, so the producer
  // waits with a callback.
  ASSERT_EQ(tx.try_send_or_notify(extra, [&] { ++calls; }), SendResult::full);
  rx.close();
  EXPECT_EQ(calls.load(), 2);
}

TEST(Channel, BlockedSenderResumesOnceHalfTheRoomIsFree) {
  auto [tx, rx] = make_channel<int>(4);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(tx.try_send(i), SendResult::sent);
  std::promise<bool> sent;
  auto resumed = sent.get_future();
  // Sending a fifth item into a full buffer of 4 waits.
  start([](Sender<int> s) -> Task<bool> { co_return co_await s.send(4); }(tx),
        [&](std::exception_ptr e, std::optional<bool> ok) { sent.set_value(!e && ok && *ok); });
  std::this_thread::sleep_for(20ms);
  // One free slot is less than half, so the sender stays blocked.
  EXPECT_EQ(rx.try_receive().item, 0);
  EXPECT_EQ(resumed.wait_for(20ms), std::future_status::timeout) << "3 of 4 still buffered";
  EXPECT_EQ(rx.try_receive().item, 1);
  ASSERT_EQ(resumed.wait_for(5s), std::future_status::ready) << "half the room is free";
  EXPECT_TRUE(resumed.get());
  std::vector<int> rest;
  for (auto polled = rx.try_receive(); polled.item; polled = rx.try_receive())
    rest.push_back(*polled.item);
  EXPECT_EQ(rest, (std::vector<int>{2, 3, 4})) << "the waiting item comes after the buffered ones";
}

TEST(Channel, PushIgnoresCapacity) {
  auto [tx, rx] = make_channel<int>(1);
  int v = 1;
  ASSERT_EQ(tx.try_send(v), SendResult::sent);
  // push adds past capacity 1, leaving 2 buffered.
  EXPECT_TRUE(tx.push(2));
  EXPECT_EQ(rx.size(), 2u);
}

TEST(Channel, CancelledReceiveLosesNothing) {
  auto [tx, rx] = make_channel<int>(4);
  // The receive is abandoned when the 20 ms deadline passes; the item sent afterwards still
  // reaches the next receive.
  auto timed_out = run_sync(with_deadline(rx.receive(), 20ms));
  EXPECT_FALSE(timed_out);
  int v = 5;
  ASSERT_EQ(tx.try_send(v), SendResult::sent);
  auto got = run_sync(rx.receive());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 5);
}

TEST(Channel, WaitingReceiverIsHandedTheItemDirectly) {
  auto [tx, rx] = make_channel<int>(1);
  std::promise<int> got;
  // The receiver waits in a coroutine before any item exists; -1 would mean the end, -2 no value
  // from the task.
  start([](Receiver<int>& r) -> Task<int> { co_return (co_await r.receive()).value_or(-1); }(rx),
        [&](std::exception_ptr, std::optional<int> v) { got.set_value(v.value_or(-2)); });
  std::this_thread::sleep_for(20ms);
  // try_send from another thread goes to the receiver already waiting.
  std::thread producer([&tx = tx] {
    int v = 42;
    tx.try_send(v);
  });
  producer.join();
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 42);
}

TEST(Channel, WaitingPollerIsToldOnceOfTheNextItemOrTheEnd) {
  // A consumer that is not a coroutine leaves a callback when it finds
  // nothing; the sender calls it once, whatever comes: an item or the end.
  auto [tx, rx] = make_channel<int>(4);
  int told = 0;
  EXPECT_EQ(rx.try_receive([&] { ++told; }).state, Receiver<int>::Polled::State::empty);
  // A registered callback alone does not make the receiver ready.
  EXPECT_EQ(rx.ready(), false);
  int v = 7;
  ASSERT_EQ(tx.try_send(v), SendResult::sent);
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(rx.ready());
  int w = 8;
  ASSERT_EQ(tx.try_send(w), SendResult::sent);
  EXPECT_EQ(told, 1) << "once only";
  EXPECT_EQ(rx.try_receive([&] { ++told; }).item, 7) << "an item there is taken, and nothing is kept";
  EXPECT_EQ(rx.try_receive().item, 8);
  ASSERT_EQ(rx.try_receive([&] { ++told; }).state, Receiver<int>::Polled::State::empty);
  tx.finish();
  EXPECT_EQ(told, 2) << "the end is news too";
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(rx.try_receive([&] { ++told; }).state, Receiver<int>::Polled::State::end);

  // A fresh pair, so the receiver-side close is checked with a callback still pending.
  auto [tx2, rx2] = make_channel<int>(4);
  ASSERT_EQ(rx2.try_receive([&] { ++told; }).state, Receiver<int>::Polled::State::empty);
  rx2.close();
  EXPECT_EQ(told, 2) << "the receiver closing tells nobody: it is the one that asked";
}

} // namespace
} // namespace korvel
