#include "providers/decoding/line_event_decoder.h"

namespace korvel {

Task<std::optional<ChatStreamItem>> LineEventDecoder::next() {
  while (out_.empty()) {
    if (!chunks_) co_return std::nullopt;
    std::optional<StreamItem> item = co_await chunks_->next();
    if (!item) end_of_input();
    else if (!*item) fail(std::move(*item).error());
    else on_chunk(item->value());
  }
  ChatStreamItem first = std::move(out_.front());
  out_.pop_front();
  co_return first;
}

void LineEventDecoder::fail(ProviderError error) {
  out_.emplace_back(unexpected(std::move(error)));
  chunks_.reset();
}

void LineEventDecoder::decode_lines() {
  while (chunks_) {
    std::optional<std::string_view> line = lines_.next_line();
    if (!line) return;
    on_line(*line);
  }
}

void LineEventDecoder::on_chunk(const StreamChunk& chunk) {
  attempts_ = chunk.attempts;
  lines_.push(chunk.bytes);
  decode_lines();
  if (!chunks_) return;
  if (lines_.over_limit()) {
    fail(ProviderError::transport(line_limit_message(lines_.max_pending())));
    return;
  }
  after_chunk(chunk);
}

// The bytes after the last line feed still make a line.
void LineEventDecoder::end_of_input() {
  if (lines_.pending() > 0) {
    lines_.push("\n");
    decode_lines();
  }
  if (!chunks_) return;
  chunks_.reset();
  on_end();
}

} // namespace korvel
