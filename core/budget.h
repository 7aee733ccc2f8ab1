// budget: advisory token budgets and token spend per scope. A scope is any
// string ("vk:alice", "group:platform", ...), compared byte for byte.
//
// Recording never refuses anything and a scope may overspend its limit;
// callers ask check() before a call. Not synchronised: the owner serialises
// every call (the gateway holds its state lock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.h"
#include "core/string_hash.h"

namespace korvel {

// Why a check failed: spending `add` more on `scope` would pass its limit.
struct BudgetExceeded {
  std::string scope;
  std::uint64_t limit = 0;
  std::uint64_t spent = 0;
  std::uint64_t add = 0;
};

class BudgetLedger {
 public:
  // Sets or replaces the scope's limit; spend already recorded stays.
  void set_limit(std::string_view scope, std::uint64_t limit);

  // Within budget unless the scope has a limit and spent + add (saturating)
  // is above it. Reaching the limit exactly is allowed.
  Result<Ok, BudgetExceeded> check(std::string_view scope, std::uint64_t add) const;

  // Tokens recorded on the scope so far; 0 for a scope never charged.
  std::uint64_t spent(std::string_view scope) const;

  // Adds `tokens` to the scope's spend, saturating at 2^64 - 1 rather than
  // wrapping back to a small number. Does not consult the limit.
  void record(std::string_view scope, std::uint64_t tokens);

 private:
  using Map = std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>>;
  Map limits_;
  Map spent_;
};

}  // namespace korvel
