/*
 * Keeps a shared ledger's unapplied charges in a numbered deque and three per-scope maps. push
 * adds to pending_ at once, then either numbers the charge onto the queue or folds it into its
 * scope. next_batch later numbers the folded amounts as room appears, and pop_applied removes the
 * front charge and subtracts its tokens from pending_.
 */
#include "ledger/charge_queue.h"

#include "core/saturating.h"

#include <algorithm>

namespace korvel::ledger {

void ChargeQueue::push(std::string_view scope, std::uint64_t tokens) {
  auto pending = pending_.find(scope);
  if (pending == pending_.end()) pending = pending_.emplace(std::string(scope), 0).first;
  pending->second = sat_add(pending->second, tokens);
  // Once anything is folded, new charges fold too, even when the queue has room, so that no charge
  // is numbered ahead of an earlier folded one.
  if (queue_.size() < max_queued_ && folded_.empty()) {
    queue_.push_back({++last_number_, std::string(scope), tokens});
    return;
  }
  auto folded = folded_.find(scope);
  if (folded == folded_.end()) folded = folded_.emplace(std::string(scope), 0).first;
  folded->second = sat_add(folded->second, tokens);
  ++folded_charges_[folded->first];
}

std::size_t ChargeQueue::next_batch() {
  while (!folded_.empty() && queue_.size() < max_queued_) {
    // Folded scopes are taken in the map's iteration order, and each scope's amount enters as one
    // charge: five folded charges of 10 tokens become one charge of 50.
    auto node = folded_.extract(folded_.begin());
    folded_charges_.erase(node.key());
    queue_.push_back({++last_number_, std::move(node.key()), node.mapped()});
  }
  return std::min(queue_.size(), batch_);
}

void ChargeQueue::pop_applied() {
  const QueuedCharge& done = queue_.front();
  if (auto p = pending_.find(done.scope); p != pending_.end()) {
    // Clamped at zero, since sat_add may have capped the pending sum below the tokens of the
    // charges it holds.
    p->second = p->second > done.tokens ? p->second - done.tokens : 0;
    if (p->second == 0) pending_.erase(p);
  }
  last_applied_ = done.number;
  queue_.pop_front();
}

std::uint64_t ChargeQueue::pending(std::string_view scope) const {
  auto it = pending_.find(scope);
  return it == pending_.end() ? 0 : it->second;
}

std::uint64_t ChargeQueue::pending_after(std::string_view scope, std::uint64_t mark) const {
  std::uint64_t applied = 0;
  // Numbers ascend from the front, so the walk can stop at the first charge past the mark.
  for (auto it = queue_.begin(); it != queue_.end() && it->number <= mark; ++it)
    if (it->scope == scope) applied = sat_add(applied, it->tokens);
  std::uint64_t all = pending(scope);
  return all > applied ? all - applied : 0;
}

std::vector<ChargeQueue::Waiting> ChargeQueue::waiting() const {
  std::unordered_map<std::string_view, Waiting> by_scope;
  auto add = [&](std::string_view scope, std::uint64_t charges, std::uint64_t tokens) {
    Waiting& w = by_scope[scope];
    w.scope = scope;
    w.charges += charges;
    w.tokens = sat_add(w.tokens, tokens);
  };
  for (const QueuedCharge& c : queue_)
    add(c.scope, 1, c.tokens);
  for (const auto& [scope, tokens] : folded_) {
    auto n = folded_charges_.find(scope);
    add(scope, n == folded_charges_.end() ? 1 : n->second, tokens);
  }
  std::vector<Waiting> out;
  out.reserve(by_scope.size());
  for (auto& [scope, w] : by_scope)
    out.push_back(std::move(w));
  std::sort(out.begin(), out.end(), [](const Waiting& a, const Waiting& b) { return a.scope < b.scope; });
  return out;
}

void ChargeQueue::drop_all() {
  queue_.clear();
  folded_.clear();
  folded_charges_.clear();
  pending_.clear();
}

std::size_t ChargeQueue::size() const {
  std::size_t n = queue_.size();
  for (const auto& [scope, tokens] : folded_)
    n += tokens > 0 ? 1 : 0;
  return n;
}

void ChargeQueue::clear() {
  drop_all();
  last_number_ = 0;
  last_applied_ = 0;
}

} // namespace korvel::ledger
