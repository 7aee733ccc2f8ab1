/*
 * LineSplitter keeps one growing buffer with two cursors: start_ marks the next line and scan_
 * marks where the search resumes. next_line advances both past each line feed, and push compacts
 * the consumed prefix. sse_data_json reads one framed line's data payload into this thread's
 * parser.
 */
#include "providers/decoding/line_splitter.h"

#include "core/json/json_doc.h"
#include "core/utf8_text.h"

#include <cstring>

namespace korvel {

void LineSplitter::push(std::string_view bytes) {
  // For example, with start_ at 5000 and 9000 bytes buffered, 5000 bytes are erased; with 12000
  // bytes buffered, nothing moves.
  if (start_ >= 4096 && 2 * start_ >= buffer_.size()) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string_view> LineSplitter::next_line() {
  const char* base = buffer_.data();
  const void* hit =
      scan_ < buffer_.size() ? std::memchr(base + scan_, '\n', buffer_.size() - scan_) : nullptr;
  if (!hit) {
    // No line feed was found, so the next call searches only the bytes pushed after this point.
    scan_ = buffer_.size();
    return std::nullopt;
  }
  std::size_t p = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
  std::string_view line(base + start_, p + 1 - start_);
  start_ = scan_ = p + 1;
  return line;
}

std::string line_limit_message(std::size_t max_pending) {
  return "upstream stream exceeded " + std::to_string(max_pending) + " bytes with no line boundary";
}

std::optional<simdjson::dom::element> sse_data_json(std::string_view line) {
  if (!utf8::is_valid(line)) return std::nullopt;
  std::string_view text = utf8::trim(line);
  if (text.size() <= 4 || !text.starts_with("data:")) return std::nullopt;
  std::string_view payload = utf8::trim(text.substr(5));
  if (payload == "[DONE]") return std::nullopt;
  auto doc = json::parse(payload);
  if (!doc) return std::nullopt;
  return *doc;
}

} // namespace korvel
