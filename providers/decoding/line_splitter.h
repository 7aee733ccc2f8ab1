// line_splitter: newline framing of streamed bytes (server-sent events and
// newline-delimited JSON), and the reader of an event's "data:" payload.
// Framing does no I/O: it takes byte slices as they arrive, however they
// were cut, and hands out complete lines.
#pragma once

#include <cstddef>
#include <optional>
#include <simdjson.h>
#include <string>
#include <string_view>

namespace korvel {

// Limit on the bytes of an unfinished line, in every use.
inline constexpr std::size_t kMaxPendingLine = std::size_t{8} << 20;

// Not thread-safe: one splitter per stream.
class LineSplitter {
public:
  explicit LineSplitter(std::size_t max_pending = kMaxPendingLine) : max_pending_(max_pending) {}

  // Appends bytes. The consumed prefix is dropped here, and only once it is
  // at least 4096 bytes and half the buffer, so lines are not shifted one
  // by one.
  void push(std::string_view bytes);

  // The next complete line, its line feed included (a carriage return before
  // it stays), or nothing when no complete line is buffered. The view points
  // into the buffer: it is valid until the next push() or clear(), so lines
  // are framed without a copy. Each byte is scanned once.
  std::optional<std::string_view> next_line();

  // Bytes of the unfinished line.
  std::size_t pending() const noexcept { return buffer_.size() - start_; }
  std::size_t max_pending() const noexcept { return max_pending_; }
  bool over_limit() const noexcept { return pending() > max_pending_; }
  // The unfinished line's bytes.
  std::string_view unfinished() const noexcept { return std::string_view(buffer_).substr(start_); }
  // Forgets everything buffered.
  void clear() noexcept {
    buffer_.clear();
    start_ = scan_ = 0;
  }

private:
  std::string buffer_;
  std::size_t start_ = 0; // first byte of the next line
  std::size_t scan_ = 0;  // where the line feed search resumes
  std::size_t max_pending_;
};

// The text of the decoders' framing error.
std::string line_limit_message(std::size_t max_pending = kMaxPendingLine);

// The JSON payload of a "data:" line: none for other fields, comments, blank
// lines, "[DONE]", text that is not UTF-8 and payloads that do not parse.
// The element borrows this thread's parser (json::parse): it is valid until
// the next parse on the same thread.
std::optional<simdjson::dom::element> sse_data_json(std::string_view line);

} // namespace korvel
