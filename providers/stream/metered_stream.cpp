/*
 * Wraps an HTTP body stream as a provider stream that forwards the bytes of every non-empty frame
 * unchanged, while a line splitter feeds each complete line to the family's sniffer. next() awaits
 * frames; at the body's end it sniffs any trailing unterminated line and yields one final done
 * chunk with the accumulated usage. poll() drains only frames already available, without waiting.
 * Both go through on_frame, so a failed frame switches the stream to failed and yields one error
 * item, after which both return nothing.
 */
#include "providers/stream/metered_stream.h"

#include "providers/decoding/line_splitter.h"

namespace korvel {

namespace {

class MeteredPassthrough final : public ChunkStream {
public:
  MeteredPassthrough(HttpStream body, UsageSniffer sniffer) : body_(std::move(body)), sniffer_(sniffer) {}

  // Once the stream has stopped reading, next() answers at once with nothing, so the stream
  // reports itself ready; until then readiness is the body's.
  bool ready() const override { return state_ != State::reading || body_.ready(); }

  Task<std::optional<StreamItem>> next() override {
    while (state_ == State::reading) {
      auto frame = co_await body_.next();
      if (!frame) {
        std::size_t rest = splitter_.pending();
        // A last line without a line feed still counts.
        if (rest >= 5 && rest <= kMaxPendingLine) sniff(splitter_.unfinished());
        state_ = State::finished;
        StreamChunk last;
        last.done = true;
        // Without any sniffed usage the final chunk carries none.
        if (seen_) last.usage = last.usage_so_far = usage_;
        co_return StreamItem(std::move(last));
      }
      if (auto item = on_frame(std::move(*frame))) co_return item;
    }
    co_return std::nullopt;
  }

  std::optional<StreamItem> poll() override {
    while (state_ == State::reading) {
      auto frame = body_.poll();
      if (!frame) return std::nullopt;
      if (auto item = on_frame(std::move(*frame))) return item;
    }
    return std::nullopt;
  }

private:
  enum class State { reading, finished, failed };

  // The item a body frame makes; nothing for an empty frame.
  std::optional<StreamItem> on_frame(Result<std::string, HttpError> frame) {
    if (!frame) {
      state_ = State::failed;
      return StreamItem(unexpected(ProviderError::from_http(frame.error())));
    }
    std::string bytes = std::move(frame).value();
    if (bytes.empty()) return std::nullopt;
    splitter_.push(bytes);
    while (auto line = splitter_.next_line())
      sniff(*line);
    // The buffered partial line is dropped once it passes the splitter's limit; the frame's bytes
    // are still passed on.
    if (splitter_.over_limit()) splitter_.clear();
    StreamChunk chunk;
    chunk.bytes = std::move(bytes);
    if (seen_) chunk.usage_so_far = usage_;
    return StreamItem(std::move(chunk));
  }

  void sniff(std::string_view line) {
    // The cheap substring check runs before any parse; seen_ stays true once any line has updated
    // the accumulator.
    if (may_carry_usage(line) && sniffer_(line, usage_)) seen_ = true;
  }

  HttpStream body_;
  UsageSniffer sniffer_;
  LineSplitter splitter_;
  ParsedUsage usage_;
  bool seen_ = false;
  State state_ = State::reading;
};

} // namespace

ProviderStream metered_passthrough(HttpStream body, UsageSniffer sniffer) {
  return std::make_unique<MeteredPassthrough>(std::move(body), sniffer);
}

} // namespace korvel
