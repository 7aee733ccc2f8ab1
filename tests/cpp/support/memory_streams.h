// In-memory chunk and event streams for the stream tests, and a drain that
// renders every item of an event stream as one line of text.
#pragma once

#include "core/chat/writer.h"
#include "providers/transport/provider.h"
#include "providers/typed/chat_provider.h"
#include "tests/cpp/support/arrived_chunks.h"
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

// ---- Chunks as a transport hands them out ------------------------------------

inline StreamChunk bytes_chunk(std::string bytes, std::uint32_t attempts = 1) {
  StreamChunk c;
  c.bytes = std::move(bytes);
  c.attempts = attempts;
  return c;
}

// The last chunk of a stream: no bytes, the usage the transport sniffed.
inline StreamChunk end_chunk(std::optional<ParsedUsage> usage, std::uint32_t attempts = 1) {
  StreamChunk c;
  c.done = true;
  c.usage = c.usage_so_far = usage;
  c.attempts = attempts;
  return c;
}

// The text cut into pieces at `cuts`, one chunk each, then the end chunk.
inline std::deque<StreamItem> cut(const std::string& text, const std::vector<std::size_t>& cuts) {
  std::deque<StreamItem> items;
  std::size_t from = 0;
  for (std::size_t at : cuts) {
    items.emplace_back(bytes_chunk(text.substr(from, at - from)));
    from = at;
  }
  items.emplace_back(bytes_chunk(text.substr(from)));
  items.emplace_back(end_chunk(std::nullopt));
  return items;
}

// The text one byte a chunk, then the end chunk.
inline std::deque<StreamItem> byte_by_byte(const std::string& text) {
  std::deque<StreamItem> items;
  for (char c : text)
    items.emplace_back(bytes_chunk(std::string(1, c)));
  items.emplace_back(end_chunk(std::nullopt));
  return items;
}

// Server-sent events: one "data: " line and a blank line per payload.
inline std::string sse(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events)
    out += "data: " + e + "\n\n";
  return out;
}

} // namespace korvel::testing
