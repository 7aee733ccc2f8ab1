// observed_stream: a provider stream that reports its attempt's outcome:
// finished by the final chunk (outcome 0), by an error item, by ending
// without a final chunk (outcome 5), or by being dropped (3 or 4).
#pragma once

#include "providers/transport/attempt.h"
#include "providers/transport/provider.h"

#include <optional>

namespace korvel {

class ObservedStream final : public ChunkStream {
public:
  ObservedStream(AttemptGuard guard, ProviderStream inner)
      : guard_(std::move(guard)), inner_(std::move(inner)) {}
  Task<std::optional<StreamItem>> next() override;
  bool ready() const override { return inner_->ready(); }
  std::optional<StreamItem> poll() override;

private:
  void observe(const std::optional<StreamItem>& item);

  std::optional<AttemptGuard> guard_; // dropped unfinished together with the stream
  ProviderStream inner_;
};

} // namespace korvel
