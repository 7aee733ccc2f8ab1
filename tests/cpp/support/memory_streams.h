// In-memory chunk and event streams for the stream tests, and a drain that
// renders every item of an event stream as one line of text.
#pragma once

#include "core/chat/writer.h"
#include "providers/chat_provider.h"
#include "providers/provider.h"
#include "tests/cpp/support/run_sync.h"

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace korvel::testing {

template <class Base, class Item> class MemoryStream final : public Base {
public:
  explicit MemoryStream(std::deque<Item> items) : items_(std::move(items)) {}
  Task<std::optional<Item>> next() override {
    if (items_.empty()) co_return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

private:
  std::deque<Item> items_;
};

using MemoryChunks = MemoryStream<ChunkStream, StreamItem>;
using MemoryEvents = MemoryStream<ChatEventStream, ChatStreamItem>;

// An event's JSON text, or "error: " and the error's text.
inline std::string item_text(const ChatStreamItem& item) {
  return item ? to_json_text(item.value()) : "error: " + item.error().to_string();
}

inline std::vector<std::string> drain(EventStream stream) {
  return run_sync([](EventStream s) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await s->next())
      out.push_back(item_text(*item));
    co_return out;
  }(std::move(stream)));
}

} // namespace korvel::testing
