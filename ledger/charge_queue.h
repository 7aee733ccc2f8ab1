// charge_queue: the charges a shared ledger has taken but not yet seen
// applied by the server, in the order they are numbered and sent.
//
// A charge is numbered when it enters the queue, one after the other from 1,
// and leaves it once the server has applied it. Charges beyond `max_queued`
// are folded into one pending amount per scope and numbered only when the
// queue has room again, after every charge queued before them: memory stays
// bounded by the queue plus the number of scopes and nothing is dropped.
// Charges are sent in batches of at most `batch`, from the front.
//
// Not synchronised: the ledger's mutex guards it.
#pragma once

#include "core/string_hash.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvel::ledger {

struct QueuedCharge {
  std::uint64_t number;
  std::string scope;
  std::uint64_t tokens;
};

class ChargeQueue {
public:
  ChargeQueue(std::size_t max_queued, std::size_t batch) : max_queued_(max_queued), batch_(batch) {}

  // Takes a charge: numbered at once while the queue has room and nothing is
  // folded (a charge must not overtake a folded one), else folded into its
  // scope's amount. Its tokens count as pending on the scope either way.
  void push(std::string_view scope, std::uint64_t tokens);

  // Numbers the folded charges the queue now has room for and returns the
  // size of the next batch: the first min(size, batch) queued charges.
  std::size_t next_batch();

  // The i-th queued charge from the front.
  const QueuedCharge& operator[](std::size_t i) const { return queue_[i]; }

  // The front charge was applied: it leaves the queue, and its tokens its
  // scope's pending amount.
  void pop_applied();

  // Every charge at the front numbered up to `number` was applied. (A
  // drain may have dropped them already.)
  void pop_applied_through(std::uint64_t number) {
    while (!queue_.empty() && queue_.front().number <= number)
      pop_applied();
  }

  // The number of the last charge that left the queue applied (0 before any).
  std::uint64_t last_applied() const { return last_applied_; }

  // Tokens queued or folded on the scope.
  std::uint64_t pending(std::string_view scope) const;

  // Tokens on the scope that the server has not applied, when its mark (the
  // number of the last charge it applied) is `mark`: the charges at the front
  // numbered up to the mark were applied, though not yet acknowledged here.
  std::uint64_t pending_after(std::string_view scope, std::uint64_t mark) const;

  // What is still waiting, per scope: the number of charges and their tokens.
  struct Waiting {
    std::string scope;
    std::uint64_t charges = 0, tokens = 0;
  };
  std::vector<Waiting> waiting() const;

  // Gives up every waiting charge. Numbering goes on from where it was: the
  // server's mark already covers the numbers handed out.
  void drop_all();

  // Charges waiting: one per queued charge, one per scope with folded tokens.
  std::size_t size() const;
  bool empty() const { return queue_.empty() && folded_.empty(); }

  // Forgets every charge; numbering starts again from 1.
  void clear();

private:
  using CountMap = std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>>;

  std::size_t max_queued_;
  std::size_t batch_;
  std::uint64_t last_number_ = 0;
  std::uint64_t last_applied_ = 0;
  std::deque<QueuedCharge> queue_;
  CountMap folded_;         // charges past max_queued, per scope, not yet numbered
  CountMap folded_charges_; // how many charges each folded amount holds
  CountMap pending_;        // per scope: tokens queued or folded
};

} // namespace korvel::ledger
