// idle_timeout: ends a stream that stays silent too long. The deadline starts
// when the wrapper is made (so it covers the wait for the first item too)
// and moves to now + idle each time an item arrives. When it passes first,
// the attempt that opened the stream is marked cancelled, the inner stream is
// dropped (abandoning its HTTP exchange), and the wrapper gives one Timeout
// item, then the end.
//
// The silence is measured from the moment an item was handed out, so time
// the consumer spends before asking again counts too; an item already
// waiting when it asks is still taken before the deadline is looked at.
#pragma once

#include "providers/transport/attempt.h"
#include "providers/transport/provider.h"

#include <chrono>
#include <optional>

namespace korvel {

class IdleTimeout final : public ChunkStream {
public:
  IdleTimeout(ProviderStream inner, std::chrono::nanoseconds idle, std::optional<AttemptContext> attempt);
  Task<std::optional<StreamItem>> next() override;
  bool ready() const override { return fired_ || !inner_ || inner_->ready(); }
  std::optional<StreamItem> poll() override;

private:
  ProviderStream inner_; // null once dropped
  std::chrono::nanoseconds idle_;
  std::optional<AttemptContext> attempt_;
  std::chrono::steady_clock::time_point deadline_;
  bool fired_ = false;
};

} // namespace korvel
