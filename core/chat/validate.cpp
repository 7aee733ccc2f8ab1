/*
 * Checks a chat request and scrubs affinity values, both built on a local UTF-8 decoder that
 * refuses malformed input. validate() returns the first failure it finds, in this order: schema
 * version, model, then each tool or function message.
 */
#include "core/chat/validate.h"

#include <cstdint>
#include <type_traits>
#include <variant>

namespace korvel {

namespace {

// Decodes the UTF-8 character at `s[i]`; returns its length in bytes, or 0
// when the bytes there are not valid UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  // Reads the byte k places past i as unsigned. Callers must keep i below s.size(); the length
  // check below guards the continuation bytes.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF. For example, bytes C0 80 build cp
  // 0, which is below min 0x80, so the result is 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when nothing is left once surrounding white space is trimmed.
bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t len = decode(s, i, cp);
    if (len == 0 || !is_space(cp)) return false;
    i += len;
  }
  // An empty string counts as blank, while any invalid UTF-8 makes a string not blank.
  return true;
}

} // namespace

Result<Ok> ChatRequestV1::validate() const {
  if (schema_version != schema_v1()) return unexpected("unsupported chat schema version: " + schema_version);
  if (is_blank(model)) return unexpected(std::string("model must not be empty"));
  for (const auto& message : messages) {
    if (auto* tool = std::get_if<ChatMessageV1::Tool>(&message.value)) {
      if (is_blank(tool->tool_call_id))
        return unexpected(std::string("tool message requires a non-empty tool_call_id"));
    } else if (auto* function = std::get_if<ChatMessageV1::Function>(&message.value)) {
      if (is_blank(function->name))
        return unexpected(std::string("function message requires a non-empty name"));
    }
  }
  return Ok{};
}

std::string sanitize_affinity_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    char32_t cp;
    std::size_t len = decode(value, i, cp);
    // Invalid bytes and C0, DEL and C1 control characters each become one '-'. For example, "a\nb"
    // gives "a-b", and a stray 0xFF byte gives "-" with decoding resuming at the next byte.
    if (len == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out.push_back('-');
      i += len == 0 ? 1 : len;
      continue;
    }
    out.append(value.substr(i, len));
    i += len;
  }
  return out;
}

} // namespace korvel
