// attempt_count_stream: stamps the number of attempts it took to open a
// stream on every chunk of it; error items and the end pass unchanged.
#pragma once

#include "providers/transport/provider.h"

#include <cstdint>

namespace korvel {

class AttemptCountStream final : public ChunkStream {
public:
  AttemptCountStream(ProviderStream inner, std::uint32_t attempts)
      : inner_(std::move(inner)), attempts_(attempts) {}
  Task<std::optional<StreamItem>> next() override;
  bool ready() const override { return inner_->ready(); }
  std::optional<StreamItem> poll() override { return stamped(inner_->poll()); }

private:
  std::optional<StreamItem> stamped(std::optional<StreamItem> item) const {
    if (item && *item) (*item)->attempts = attempts_;
    return item;
  }

  ProviderStream inner_;
  std::uint32_t attempts_;
};

} // namespace korvel
