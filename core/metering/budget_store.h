// budget_store: what every keeper of token budgets and spend offers, so the
// gateway charges, checks and reads spend one way whether they live in
// memory (BudgetLedger) or are shared through a server (ledger::RedisLedger).
//
// A scope is any string ("vk:alice", "group:platform", ...), compared byte
// for byte. Budgets are advisory: recording never refuses anything and a
// scope may overspend its limit; callers ask check() before a call. Whether
// a store synchronises itself, and whether it may block, is the
// implementation's to say.
#pragma once

#include "core/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

// Why a check failed: spending `add` more on `scope` would pass its limit.
struct BudgetExceeded {
  std::string scope;
  std::uint64_t limit = 0;
  std::uint64_t spent = 0;
  std::uint64_t add = 0;
};

class BudgetStore {
public:
  virtual ~BudgetStore() = default;

  // Sets or replaces the scope's limit; spend already recorded stays.
  virtual void set_limit(std::string_view scope, std::uint64_t limit) = 0;

  // Within budget unless the scope has a limit and spent + add (saturating)
  // is above it. Reaching the limit exactly is allowed.
  virtual Result<Ok, BudgetExceeded> check(std::string_view scope, std::uint64_t add) = 0;

  // Tokens recorded on the scope so far; 0 for a scope never charged.
  virtual std::uint64_t spent(std::string_view scope) = 0;

  // Adds `tokens` to the scope's spend, saturating at 2^64 - 1 rather than
  // wrapping back to a small number. Does not consult the limit.
  virtual void record(std::string_view scope, std::uint64_t tokens) = 0;

protected:
  BudgetStore() = default;
  BudgetStore(const BudgetStore&) = default;
  BudgetStore& operator=(const BudgetStore&) = default;
};

} // namespace korvel
