/*
 * Tests BudgetLedger. check(scope, add) passes when the scope has no limit, or when spent plus
 * add, summed with saturation, stays at or below the limit. Otherwise it returns an error carrying
 * scope, limit, spent and add. Limits and spend are kept separately per exact scope string, and
 * recorded spend saturates at the uint64 maximum.
 */
#include "core/metering/budget.h"
#include "core/saturating.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(BudgetLedger, Check) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> limit;
    std::uint64_t spent, add;
    bool within;
  };
  // In the last case 1 + kU64Max clamps to kU64Max, which equals the limit, so the check passes.
  // With limit 0, adding 0 passes because 0 is not above 0.
  const std::vector<Case> cases = {
      {"no limit, heavy spend", std::nullopt, kU64Max, kU64Max, true},
      {"fits exactly", 100, 60, 40, true},
      {"one over", 100, 60, 41, false},
      {"overspent already", 100, 150, 0, false},
      {"limit 0, nothing spent, add 0", 0, 0, 0, true},
      {"limit 0, add 1", 0, 0, 1, false},
      {"sum saturates at the limit", kU64Max, 1, kU64Max, true},
  };
  for (const auto& c : cases) {
    BudgetLedger ledger;
    if (c.limit) ledger.set_limit("s", *c.limit);
    // Zero spend is never recorded, so those cases start from an empty ledger.
    if (c.spent) ledger.record("s", c.spent);
    auto r = ledger.check("s", c.add);
    EXPECT_EQ(r.has_value(), c.within) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().scope, "s");
      EXPECT_EQ(r.error().limit, *c.limit);
      EXPECT_EQ(r.error().spent, c.spent);
      EXPECT_EQ(r.error().add, c.add);
    }
  }
}

TEST(BudgetLedger, LimitsAndSpendAreIndependent) {
  BudgetLedger ledger;
  ledger.record("group:a", 80);
  ledger.set_limit("group:a", 50); // a new limit keeps the spend
  // 80 already exceeds 50, so even adding nothing fails.
  EXPECT_FALSE(ledger.check("group:a", 0));
  EXPECT_EQ(ledger.spent("group:a"), 80u);
  ledger.set_limit("group:b", 10);
  EXPECT_EQ(ledger.spent("group:b"), 0u);
  EXPECT_EQ(ledger.spent("GROUP:a"), 0u); // exact match
}

TEST(BudgetLedger, SpendSaturates) {
  BudgetLedger ledger;
  ledger.record("s", kU64Max - 1);
  ledger.record("s", 5);
  EXPECT_EQ(ledger.spent("s"), kU64Max);
  ledger.record("s", kU64Max);
  EXPECT_EQ(ledger.spent("s"), kU64Max);
}

} // namespace
} // namespace korvel
