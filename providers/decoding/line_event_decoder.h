// line_event_decoder: the skeleton every family's stream decoder shares.
// It pulls the transport's chunks, frames their bytes into lines (8 MiB
// limit on an unfinished line), hands each complete line to the family, and
// queues the events the family emits until the consumer asks for them.
//
// A family decoder derives from it and implements on_line; it may look at
// each chunk once its lines are decoded (after_chunk: the transport's
// sniffed usage) and at the end of a clean input (on_end: events held back
// until the input is over). Lines are decoded as the consumer asks, until
// one yields an event: a consumer keeping pace gets the first events of a
// large chunk without waiting for the whole of it to be decoded. poll()
// decodes from the chunks that have arrived, taking the next one when the
// current one is spent. A line is decoded between awaits: it borrows this
// thread's parser, and the next await may resume on another thread.
//
// It also keeps what every family's decoder tracks: the request's model (the
// fallback when the stream names none), whether the answer has started,
// the tool calls started and not yet ended, and whether a usage event with
// an outcome has gone out.
//
// The stream ends after the input ends, after passing on a transport error,
// after a framing failure (Transport, "stream line exceeds ..."), or after
// an error the family raised with fail(). Dropping it drops the chunk
// stream, and with it the HTTP exchange.
#pragma once

#include "providers/decoding/line_splitter.h"
#include "providers/typed/chat_provider.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace korvel {

class LineEventDecoder : public ChatEventStream {
public:
  Task<std::optional<ChatStreamItem>> next() final;
  std::optional<ChatStreamItem> poll() final;

protected:
  explicit LineEventDecoder(ProviderStream chunks, std::string model = {})
      : chunks_(std::move(chunks)), model_(std::move(model)) {}

  // One complete line, its line feed included (the last line of the input
  // gets one added).
  virtual void on_line(std::string_view line) = 0;
  // After the lines of a chunk, unless decoding them failed the stream.
  virtual void after_chunk(const StreamChunk& chunk) { (void)chunk; }
  // Once, after the last line of an input that ended without an error.
  virtual void on_end() {}

  template <class E> void emit(E event) { out_.emplace_back(ChatStreamEventV1{std::move(event)}); }
  // Ends the stream with `error` after the events emitted so far: the rest
  // of the input is neither read nor decoded.
  void fail(ProviderError error);
  // The attempts of the chunks seen so far (1 before the first): the
  // attempts a usage event of this stream reports.
  std::uint32_t attempts() const noexcept { return attempts_; }

  // The request's model.
  const std::string& model() const noexcept { return model_; }
  bool started() const noexcept { return started_; }
  // A ResponseStart with `id` and `model` (the request's when absent); the
  // answer has started.
  void start(std::optional<std::string_view> id, std::optional<std::string_view> model);

  // Tool calls started and not yet ended.
  void open_call(std::uint32_t index) { open_.insert(index); }
  bool is_open(std::uint32_t index) const { return open_.contains(index); }
  bool any_open() const noexcept { return !open_.empty(); }
  // A ToolCallEnd for `index` if it is open.
  void close_call(std::uint32_t index);
  // A ToolCallEnd for every open call, in index order.
  void close_open_calls();

  // `usage` with this stream's attempts and `outcome`, emitted.
  void emit_usage(UsageV2 usage, std::string_view outcome);
  // `usage` with this stream's attempts and no outcome (a running total).
  void emit_partial_usage(UsageV2 usage);
  bool usage_emitted() const noexcept { return usage_emitted_; }

private:
  // A transport item: a chunk to decode, or an error that ends the stream.
  void accept(StreamItem item);
  void on_chunk(StreamChunk chunk);
  void end_of_input();
  // Decodes lines until an event is queued or no complete line is left.
  void decode_until_event();
  void chunk_decoded();

  ProviderStream chunks_; // null once the input is over or failed
  LineSplitter lines_;
  std::uint32_t attempts_ = 1;
  std::optional<StreamChunk> chunk_; // the chunk whose lines are being decoded (its bytes moved out)
  bool input_over_ = false;          // the last lines are being decoded
  std::deque<ChatStreamItem> out_;   // decoded, not yet handed out
  std::string model_;
  std::set<std::uint32_t> open_;
  bool started_ = false;
  bool usage_emitted_ = false;
};

} // namespace korvel
