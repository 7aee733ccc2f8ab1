/*
 * Implements strict UTF-8 decoding and the operations built on it. decode reads one character and
 * turns a malformed sequence into U+FFFD over its maximal invalid prefix. is_valid, lossy, trim
 * and prefix_chars all walk text through decode, so they share one notion of a character boundary.
 * append encodes a code point back to bytes, and is_white_space is a fixed list of Unicode
 * White_Space code points.
 */
#include "core/utf8_text.h"

namespace korvel::utf8 {

char32_t decode(std::string_view s, std::size_t& pos) noexcept {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t need;
  char32_t c;
  // Only the second byte's bounds depend on the lead byte: E0 needs A0..BF, ED 80..9F, F0 90..BF
  // and F4 80..8F, while later bytes stay 80..BF.
  unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0; // no overlong forms
    if (b0 == 0xED) hi = 0x9F; // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F; // nothing past U+10FFFF
  } else {
    // C0, C1, F5..FF and a stray continuation byte can never start a character, so each one costs
    // exactly one byte.
    ++pos;
    return kReplacement;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    unsigned char lo_k = k == 0 ? lo : 0x80, hi_k = k == 0 ? hi : 0xBF;
    if (i >= s.size() || byte(i) < lo_k || byte(i) > hi_k) {
      // For example, E2 82 41 stops at 41 with pos left on it, so the next call decodes 41 as its
      // own character.
      pos = i; // the maximal invalid prefix becomes one replacement
      return kReplacement;
    }
    c = (c << 6) | (byte(i) & 0x3F);
  }
  pos = i;
  return c;
}

bool is_valid(std::string_view s) noexcept {
  for (std::size_t pos = 0; pos < s.size();) {
    // Most provider text is ASCII: pass it by without decoding.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t before = pos;
    char32_t c = decode(s, pos);
    // A real U+FFFD in the text also decodes to kReplacement, but over exactly its three bytes EF
    // BF BD; only that case is let through.
    if (c == kReplacement && !(pos - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t before = pos;
    char32_t c = decode(s, pos);
    // Valid sequences are copied byte for byte rather than re-encoded.
    if (c == kReplacement)
      append(out, c);
    else
      out.append(s.substr(before, pos - before));
  }
  return out;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) noexcept {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t pos = start;
    if (!is_white_space(decode(s, pos))) break;
    start = pos;
  }
  s.remove_prefix(start);
  // From the back: step to each character's lead byte.
  while (!s.empty()) {
    // Stepping back over continuation bytes finds the lead byte only in valid text, as the header
    // requires.
    std::size_t lead = s.size() - 1;
    while (lead > 0 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80)
      --lead;
    std::size_t pos = lead;
    if (!is_white_space(decode(s, pos))) break;
    s.remove_suffix(s.size() - lead);
  }
  return s;
}

std::string_view prefix_chars(std::string_view s, std::size_t n) noexcept {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < s.size(); ++k)
    decode(s, pos);
  // n counts characters, not bytes: prefix_chars("é!", 1) yields the two bytes of é.
  return s.substr(0, pos);
}

} // namespace korvel::utf8
