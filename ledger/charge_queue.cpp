#include "ledger/charge_queue.h"

#include "core/saturating.h"

#include <algorithm>

namespace korvel::ledger {

void ChargeQueue::push(std::string_view scope, std::uint64_t tokens) {
  auto pending = pending_.find(scope);
  if (pending == pending_.end()) pending = pending_.emplace(std::string(scope), 0).first;
  pending->second = sat_add(pending->second, tokens);
  if (queue_.size() < max_queued_ && folded_.empty()) {
    queue_.push_back({++last_number_, std::string(scope), tokens});
    return;
  }
  auto folded = folded_.find(scope);
  if (folded == folded_.end()) folded = folded_.emplace(std::string(scope), 0).first;
  folded->second = sat_add(folded->second, tokens);
}

std::size_t ChargeQueue::next_batch() {
  while (!folded_.empty() && queue_.size() < max_queued_) {
    auto node = folded_.extract(folded_.begin());
    queue_.push_back({++last_number_, std::move(node.key()), node.mapped()});
  }
  return std::min(queue_.size(), batch_);
}

void ChargeQueue::pop_applied() {
  const QueuedCharge& done = queue_.front();
  if (auto p = pending_.find(done.scope); p != pending_.end()) {
    p->second = p->second > done.tokens ? p->second - done.tokens : 0;
    if (p->second == 0) pending_.erase(p);
  }
  queue_.pop_front();
}

std::uint64_t ChargeQueue::pending(std::string_view scope) const {
  auto it = pending_.find(scope);
  return it == pending_.end() ? 0 : it->second;
}

std::size_t ChargeQueue::size() const {
  std::size_t n = queue_.size();
  for (const auto& [scope, tokens] : folded_)
    n += tokens > 0 ? 1 : 0;
  return n;
}

void ChargeQueue::clear() {
  queue_.clear();
  folded_.clear();
  pending_.clear();
  last_number_ = 0;
}

} // namespace korvel::ledger
