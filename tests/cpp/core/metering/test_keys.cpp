/*
 * Tests KeyStore. resolve finds a VirtualKey only by exact, case-sensitive id, and insert replaces
 * an existing record whole. Concurrent insert and resolve from several threads leave each thread's
 * own writes visible. budget_scope maps a key to "group:<group>" when it has a group and to
 * "vk:<id>" otherwise.
 */
#include "core/metering/keys.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace korvel {
namespace {

TEST(KeyStore, ResolveIsExactAndReplacementIsWhole) {
  KeyStore store;
  store.insert({"vk_alice", "", "alice", "platform"});
  EXPECT_FALSE(store.resolve("VK_ALICE"));
  EXPECT_FALSE(store.resolve(""));
  auto k = store.resolve("vk_alice");
  ASSERT_TRUE(k);
  EXPECT_EQ(budget_scope(*k), "group:platform");

  store.insert({"vk_alice", "ref-2", std::nullopt, std::nullopt}); // omitted fields do not survive
  k = store.resolve("vk_alice");
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, (VirtualKey{"vk_alice", "ref-2", std::nullopt, std::nullopt}));
  EXPECT_EQ(budget_scope(*k), "vk:vk_alice");

  store.insert({"", "", std::nullopt, std::nullopt}); // the empty id is a valid id
  EXPECT_TRUE(store.resolve(""));
}

TEST(KeyStore, SharedAcrossThreads) {
  KeyStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each insert and then at once resolve 50 ids in turn, so all threads write every
    // id. A resolve straight after the thread's own insert must find the key.
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 500; ++i) {
        std::string id = "k" + std::to_string(i % 50);
        store.insert({id, std::to_string(t), std::nullopt, "g"});
        auto k = store.resolve(id);
        ASSERT_TRUE(k);
        EXPECT_EQ(k->id, id);
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_TRUE(store.resolve("k49"));
}

} // namespace
} // namespace korvel
