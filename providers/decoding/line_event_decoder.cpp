/*
 * next and poll both hand out queued events first; next awaits the transport when nothing is left,
 * while poll takes only chunks that have already arrived. accept moves a chunk's bytes into the
 * splitter and keeps the chunk. decode_until_event feeds lines to on_line until the family emits
 * something, and chunk_decoded then runs the line-limit check and after_chunk, or on_end once the
 * input is over. fail and the end of input null chunks_, which stops both loops.
 */
#include "providers/decoding/line_event_decoder.h"

namespace korvel {

Task<std::optional<ChatStreamItem>> LineEventDecoder::next() {
  for (;;) {
    if (std::optional<ChatStreamItem> item = poll()) co_return item;
    // poll found nothing queued and chunks_ is null, so the input is over or failed and the stream
    // ends.
    if (!chunks_) co_return std::nullopt;
    std::optional<StreamItem> item = co_await chunks_->next();
    // A null item is the transport's end; an item holding an error goes to accept, which fails the
    // stream.
    if (!item)
      end_of_input();
    else
      accept(std::move(*item));
  }
}

std::optional<ChatStreamItem> LineEventDecoder::poll() {
  for (;;) {
    if (out_.empty()) decode_until_event();
    if (!out_.empty()) break;
    // The current chunk is spent: the next one is taken only if it has
    // arrived; its end, and any wait, are next()'s.
    if (!chunks_ || input_over_) return std::nullopt;
    std::optional<StreamItem> item = chunks_->poll();
    if (!item) return std::nullopt;
    accept(std::move(*item));
  }
  std::optional<ChatStreamItem> first(std::move(out_.front()));
  out_.pop_front();
  return first;
}

void LineEventDecoder::start(std::optional<std::string_view> id, std::optional<std::string_view> model) {
  emit(ChatStreamEventV1::ResponseStart{id ? std::optional<std::string>(*id) : std::nullopt,
                                        std::string(model ? *model : std::string_view(model_))});
  started_ = true;
}

void LineEventDecoder::close_call(std::uint32_t index) {
  if (open_.erase(index) != 0) emit(ChatStreamEventV1::ToolCallEnd{index});
}

void LineEventDecoder::close_open_calls() {
  for (std::uint32_t index : open_)
    emit(ChatStreamEventV1::ToolCallEnd{index});
  open_.clear();
}

void LineEventDecoder::emit_usage(UsageV2 usage, std::string_view outcome) {
  usage.attempts = attempts_;
  usage.outcome = std::string(outcome);
  emit(ChatStreamEventV1::Usage{std::move(usage)});
  usage_emitted_ = true;
}

void LineEventDecoder::emit_partial_usage(UsageV2 usage) {
  usage.attempts = attempts_;
  emit(ChatStreamEventV1::Usage{std::move(usage)});
}

void LineEventDecoder::fail(ProviderError error) {
  out_.emplace_back(unexpected(std::move(error)));
  chunks_.reset();
  chunk_.reset();
}

void LineEventDecoder::decode_until_event() {
  // With neither a current chunk nor the input over, there are no new lines to decode, and the
  // caller must fetch a chunk.
  while (out_.empty() && chunks_ && (chunk_ || input_over_)) {
    if (std::optional<std::string_view> line = lines_.next_line()) {
      on_line(*line);
      continue;
    }
    chunk_decoded();
  }
}

// The complete lines of the current chunk (or of the input) are decoded.
void LineEventDecoder::chunk_decoded() {
  if (input_over_) {
    chunks_.reset();
    on_end();
    return;
  }
  StreamChunk chunk = std::move(*chunk_);
  chunk_.reset();
  // Checked only after every complete line has been taken out, so pending() counts only the
  // unfinished tail.
  if (lines_.over_limit()) {
    fail(ProviderError::transport(line_limit_message(lines_.max_pending())));
    return;
  }
  after_chunk(chunk);
}

void LineEventDecoder::accept(StreamItem item) {
  if (!item)
    fail(std::move(item).error());
  else
    on_chunk(std::move(item).value());
}

void LineEventDecoder::on_chunk(StreamChunk chunk) {
  attempts_ = chunk.attempts;
  lines_.push(chunk.bytes);
  // The splitter's buffer holds its own copy of the bytes; the kept chunk retains only its other
  // fields for after_chunk.
  chunk.bytes = {};
  chunk_ = std::move(chunk);
}

// The bytes after the last line feed still make a line.
void LineEventDecoder::end_of_input() {
  // Only when bytes are pending, so an input that already ends in a line feed gains no empty line.
  if (lines_.pending() > 0) lines_.push("\n");
  input_over_ = true;
}

} // namespace korvel
