// What the fuzz targets share: in-memory chunk streams, a synchronous drain
// of an event stream on the provider runtime, and a loud failure for a
// broken invariant (libFuzzer keeps the input that aborts).
#pragma once

#include "core/chat/writer.h"
#include "providers/runtime/runtime.h"
#include "providers/transport/provider.h"
#include "providers/typed/chat_provider.h"
#include "tests/cpp/support/arrived_chunks.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::fuzz {

#define FUZZ_CHECK(condition)                                                                                \
  do {                                                                                                       \
    if (!(condition)) {                                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition);                 \
      std::abort();                                                                                          \
    }                                                                                                        \
  } while (false)

inline StreamChunk bytes_chunk(std::string_view bytes) {
  StreamChunk c;
  c.bytes = std::string(bytes);
  return c;
}

// `text` cut into chunks at `cuts` (ascending offsets), then the end chunk.
// With `arrived`, every chunk has come: poll() hands them out too.
inline ProviderStream chunked(std::string_view text, const std::vector<std::size_t>& cuts,
                              bool arrived = false) {
  std::deque<StreamItem> items;
  std::size_t from = 0;
  for (std::size_t at : cuts) {
    items.emplace_back(bytes_chunk(text.substr(from, at - from)));
    from = at;
  }
  items.emplace_back(bytes_chunk(text.substr(from)));
  StreamChunk end;
  end.done = true;
  items.emplace_back(std::move(end));
  std::size_t count = arrived ? items.size() : 0;
  return std::make_unique<testing::ArrivedChunks>(std::move(items), count);
}

// Every item of the stream as text: an event's JSON, or "error: " and the
// error's text. Nothing may follow an error. With `poll_first`, each item is
// asked of poll() before next(), as a stream's consumer does. Runs on an
// io_context of the calling thread: the decoders need no more, and no thread
// hand-off per input keeps the executions fast.
inline std::vector<std::string> drain(EventStream stream, bool poll_first = false) {
  static asio::io_context context;
  std::vector<std::string> out;
  auto task = [](EventStream s, std::vector<std::string>& items, bool poll_first) -> Task<void> {
    for (;;) {
      std::optional<ChatStreamItem> item = poll_first ? s->poll() : std::nullopt;
      if (!item) item = co_await s->next();
      if (!item) break;
      FUZZ_CHECK(items.empty() || items.back().rfind("error: ", 0) != 0);
      items.push_back(*item ? to_json_text(item->value()) : "error: " + item->error().to_string());
    }
  }(std::move(stream), out, poll_first);
  asio::co_spawn(context, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  context.restart();
  context.run();
  return out;
}

} // namespace korvel::fuzz
