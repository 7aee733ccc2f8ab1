// A chunk stream in memory of which the first chunks have arrived: what the
// C++ tests and the fuzz targets read as a transport's stream.
#pragma once

#include "providers/transport/provider.h"

#include <cstddef>
#include <deque>
#include <utility>

namespace korvel::testing {

// poll() hands out the first `arrived` items without waiting; the rest,
// and the end, only next() gives.
class ArrivedChunks final : public ChunkStream {
public:
  ArrivedChunks(std::deque<StreamItem> items, std::size_t arrived)
      : items_(std::move(items)), arrived_(arrived) {}
  Task<std::optional<StreamItem>> next() override {
    if (arrived_ > 0) --arrived_;
    co_return take();
  }
  bool ready() const override { return arrived_ > 0; }
  std::optional<StreamItem> poll() override {
    if (arrived_ == 0) return std::nullopt;
    --arrived_;
    return take();
  }

private:
  std::optional<StreamItem> take() {
    if (items_.empty()) return std::nullopt;
    StreamItem item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::deque<StreamItem> items_;
  std::size_t arrived_;
};

} // namespace korvel::testing
