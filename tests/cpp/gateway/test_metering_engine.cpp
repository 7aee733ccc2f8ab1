// The metering engine without Python: the recording step, its sink line and
// the sink's health.
#include "gateway/metering_engine.h"
#include "gateway/sink_health.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace korvel {
namespace {

// A file that cannot be opened gives no lines rather than an error.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

TEST(MeteringEngine, RecordsStoresChargesThenWritesTheSinkLine) {
  // The process id keeps concurrent runs apart. The remove drops lines left by an earlier run,
  // which would shift the line count.
  std::string path =
      (std::filesystem::temp_directory_path() / ("korvel-engine-" + std::to_string(getpid()) + ".jsonl"))
          .string();
  std::filesystem::remove(path);
  MeteringEngine engine(path);
  EXPECT_FALSE(engine.shares_budgets());
  // vk_a carries platform as its fourth field and charges group:platform. vk_b, with both last
  // fields empty, charges its own vk:vk_b scope.
  engine.add_key({"vk_a", "up", "alice", "platform"});
  engine.add_key({"vk_b", "up", std::nullopt, std::nullopt});
  EXPECT_TRUE(engine.knows_key("vk_a"));
  EXPECT_FALSE(engine.knows_key("vk_c"));
  engine.set_limit("group:platform", 40);

  const CallFacts facts;
  ParsedUsage usage;
  usage.tokens_in = 10;
  usage.tokens_out = 20;
  // An unknown key leaves no trace: no event, no charge, no line.
  EXPECT_FALSE(engine.record({"vk_c", "openai", "gpt-4o", std::nullopt, std::nullopt, usage, facts}));

  struct Case {
    const char* key;
    const char* scope; // the one scope the call charges
  };
  const std::vector<Case> cases = {
      {"vk_a", "group:platform"}, {"vk_b", "vk:vk_b"}, {"vk_a", "group:platform"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::optional<RecordedCall> done =
        engine.record({cases[i].key, "openai", "gpt-4o", "s1", std::nullopt, usage, facts});
    ASSERT_TRUE(done);
    // seq counts stored events from 0, and the refused call for vk_c took no number.
    EXPECT_EQ(done->seq, i);
    EXPECT_EQ(done->key.id, cases[i].key);
    // 10 tokens in plus 20 out gives 30 billable.
    EXPECT_EQ(done->record.billable_tokens(), 30u);
    engine.charge_shared(*done); // nothing without a shared ledger
  }
  // vk_a's two calls put 2 × 30 = 60 on its group and nothing on vk:vk_a.
  EXPECT_EQ(engine.spent("group:platform"), 60u);
  EXPECT_EQ(engine.spent("vk:vk_b"), 30u);
  EXPECT_EQ(engine.spent("vk:vk_a"), 0u);
  // group:platform, at 60 spent against a limit of 40, fails the check. vk:vk_b, which has no
  // limit set, passes.
  EXPECT_FALSE(engine.check("group:platform", 0));
  EXPECT_TRUE(engine.check("vk:vk_b", 1000));

  // One line per stored event, in sequence order, and the same events in memory.
  EventLog::View view = engine.events();
  ASSERT_EQ(view.size(), cases.size());
  std::vector<std::string> lines = lines_of(path);
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Lines are read back with the event reader, and their order matches the order of the calls.
    auto event = read_usage_event(lines[i]);
    ASSERT_TRUE(event) << lines[i];
    EXPECT_EQ(event->virtual_key_id, cases[i].key);
    EXPECT_EQ(event->tokens_in, 10u);
  }
  // Snapshot rows grouped by key must name both keys that recorded calls.
  std::string rows = engine.usage_snapshot_json(*Dimension::parse("key"), 1024);
  EXPECT_NE(rows.find("\"vk_a\""), std::string::npos);
  EXPECT_NE(rows.find("\"vk_b\""), std::string::npos);
  std::filesystem::remove(path);
}

TEST(MeteringEngine, AnUnwritableSinkKeepsTheEvent) {
  // The directory does not exist, so the sink write fails. The event is still kept in memory and
  // its tokens are still charged.
  MeteringEngine engine(std::string("/nonexistent-korvel-dir/usage.jsonl"));
  engine.add_key({"vk_a", "up", std::nullopt, std::nullopt});
  const CallFacts facts;
  ParsedUsage usage;
  usage.tokens_in = 3;
  ASSERT_TRUE(engine.record({"vk_a", "openai", "m", std::nullopt, std::nullopt, usage, facts}));
  EXPECT_EQ(engine.events().size(), 1u);
  EXPECT_EQ(engine.spent("vk:vk_a"), 3u);
}

TEST(SinkHealth, ReportsTheFirstFailureOfARunAndTheRecoveryAfterIt) {
  struct Step {
    int error;
    bool failing, recovered;
    std::uint64_t lost;
  };
  // Only the first error of a run reports failing. The first success after a run reports recovery,
  // with lost counting the run's failed writes: 3 for ENOSPC, ENOSPC, EIO, then 1 for the lone
  // EACCES. A success after another success reports nothing.
  const std::vector<Step> steps = {
      {0, false, false, 0}, {ENOSPC, true, false, 0}, {ENOSPC, false, false, 0}, {EIO, false, false, 0},
      {0, false, true, 3},  {0, false, false, 0},     {EACCES, true, false, 0},  {0, false, true, 1},
  };
  SinkHealth health;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SinkNews news = health.after_write(steps[i].error);
    EXPECT_EQ(news.failing, steps[i].failing) << i;
    EXPECT_EQ(news.recovered, steps[i].recovered) << i;
    EXPECT_EQ(news.lost, steps[i].lost) << i;
    EXPECT_EQ(news.error, steps[i].error) << i;
  }
}

} // namespace
} // namespace korvel
