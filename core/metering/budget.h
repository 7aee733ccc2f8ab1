// budget: the in-memory budget store — advisory token budgets and token
// spend per scope, kept in this process.
//
// Not synchronised: the owner serialises every call (the gateway's engine
// holds its state lock). Final, so a caller holding a BudgetLedger calls it
// directly rather than through the interface.
#pragma once

#include "core/metering/budget_store.h"
#include "core/result.h"
#include "core/string_hash.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvel {

class BudgetLedger final : public BudgetStore {
public:
  void set_limit(std::string_view scope, std::uint64_t limit) override;
  Result<Ok, BudgetExceeded> check(std::string_view scope, std::uint64_t add) override;
  std::uint64_t spent(std::string_view scope) override;
  void record(std::string_view scope, std::uint64_t tokens) override;

private:
  using Map = std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>>;
  Map limits_;
  Map spent_;
};

} // namespace korvel
