/*
 * Keeps per-scope limits and spend in two hash maps, looked up by string_view so a std::string is
 * built only when a scope is first inserted.
 */
#include "core/metering/budget.h"

#include "core/saturating.h"

namespace korvel {

void BudgetLedger::set_limit(std::string_view scope, std::uint64_t limit) {
  auto it = limits_.find(scope);
  if (it != limits_.end())
    it->second = limit;
  else
    limits_.emplace(std::string(scope), limit);
}

Result<Ok, BudgetExceeded> BudgetLedger::check(std::string_view scope, std::uint64_t add) {
  auto limit = limits_.find(scope);
  if (limit == limits_.end()) return Ok{};
  std::uint64_t already = spent(scope);
  // Saturating sum: with limit 100 and spent 90, add 10 gives 100 and passes, while add 11 fails
  // and reports spent 90 and add 11.
  if (sat_add(already, add) <= limit->second) return Ok{};
  return unexpected(BudgetExceeded{std::string(scope), limit->second, already, add});
}

std::uint64_t BudgetLedger::spent(std::string_view scope) {
  auto it = spent_.find(scope);
  return it == spent_.end() ? 0 : it->second;
}

void BudgetLedger::record(std::string_view scope, std::uint64_t tokens) {
  auto it = spent_.find(scope);
  if (it == spent_.end()) it = spent_.emplace(std::string(scope), 0).first;
  it->second = sat_add(it->second, tokens);
}

} // namespace korvel
