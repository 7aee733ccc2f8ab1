#include "core/json/json_doc.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

namespace korvel::json {

namespace {

// Copies `text` into `out` with a ".0" after every integer literal (outside
// strings) that does not fit in 64 bits. Returns false when there is none.
bool widen_big_integers(std::string_view text, std::string& out) {
  bool changed = false, in_string = false;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size())
        out.push_back(text[++i]);
      else if (c == '"')
        in_string = false;
      ++i;
      continue;
    }
    if (c == '"') in_string = true;
    if (c != '-' && (c < '0' || c > '9')) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t end = i + (c == '-');
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
      ++end;
    bool integer = end == text.size() || (text[end] != '.' && text[end] != 'e' && text[end] != 'E');
    out.append(text.substr(i, end - i));
    if (integer && end > i + (c == '-')) {
      std::from_chars_result r;
      if (c == '-') {
        std::int64_t v;
        r = std::from_chars(text.data() + i, text.data() + end, v);
      } else {
        std::uint64_t v;
        r = std::from_chars(text.data() + i, text.data() + end, v);
      }
      if (r.ec == std::errc::result_out_of_range) {
        out += ".0";
        changed = true;
      }
    }
    i = end;
  }
  return changed;
}

// simdjson reads up to SIMDJSON_PADDING bytes past the end of its input, and a
// dom::parser is not thread-safe: each thread keeps its own parser and its own
// padded copy buffer, both reused so steady-state parsing allocates nothing.
struct ThreadParser {
  // Growth keeps the depth set here: simdjson reallocates with max_depth().
  // A failed allocation leaves the parser to grow on its first document.
  ThreadParser() { [[maybe_unused]] simdjson::error_code ignored = parser.allocate(4096, kMaxDepth); }

  simdjson::dom::parser parser;
  std::unique_ptr<char[]> buf;
  std::size_t cap = 0;

  Result<simdjson::dom::element> parse(std::string_view text) noexcept {
    auto first = parse_once(text);
    if (first.has_value() || first.error() != simdjson::NUMBER_ERROR) return finish(first);
    // JSON allows integers of any size; simdjson stops at 64 bits. Re-read
    // such literals as floats, which every reader here treats as "not a
    // count", instead of rejecting the whole body.
    std::string widened;
    if (!widen_big_integers(text, widened)) return finish(first);
    return finish(parse_once(widened));
  }

private:
  static Result<simdjson::dom::element> finish(Result<simdjson::dom::element, simdjson::error_code> r) {
    if (r.has_value()) return *r;
    return unexpected(std::string(simdjson::error_message(r.error())));
  }

  // Buffers grown past this for one huge document are given back by the
  // next ordinary one: they are several times the document's size, and a
  // host's threads would otherwise keep them for good.
  static constexpr std::size_t kKeptCapacity = std::size_t{16} << 20;

  Result<simdjson::dom::element, simdjson::error_code> parse_once(std::string_view text) noexcept {
    std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (cap > kKeptCapacity && need <= kKeptCapacity / 4) {
      buf.reset();
      cap = 0;
      // A fresh parser: allocate() alone would keep the document's buffers.
      parser = simdjson::dom::parser();
      [[maybe_unused]] simdjson::error_code ignored = parser.allocate(4096, kMaxDepth);
    }
    if (need > cap) {
      std::size_t grown = cap * 2 > need ? cap * 2 : need;
      buf.reset(new (std::nothrow) char[grown]);
      cap = buf ? grown : 0;
      if (!buf) return unexpected(simdjson::MEMALLOC);
    }
    std::memcpy(buf.get(), text.data(), text.size());
    std::memset(buf.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    simdjson::dom::element root;
    if (auto err = parser.parse(buf.get(), text.size(), false).get(root)) return unexpected(err);
    return root;
  }
};

} // namespace

struct ParserShield::Parsers {
  std::unique_ptr<ThreadParser> main, aux;
};

namespace {

thread_local ParserShield::Parsers* t_shield = nullptr;

Result<simdjson::dom::element> parse_with(std::unique_ptr<ThreadParser>& slot,
                                          std::string_view text) noexcept {
  if (!slot) slot.reset(new (std::nothrow) ThreadParser());
  if (!slot) return unexpected(std::string(simdjson::error_message(simdjson::MEMALLOC)));
  return slot->parse(text);
}

} // namespace

ParserShield::ParserShield() noexcept : own_(new(std::nothrow) Parsers()), outer_(t_shield) {
  if (own_) t_shield = own_;
}

ParserShield::~ParserShield() {
  if (!own_) return;
  t_shield = outer_;
  delete own_;
}

Result<simdjson::dom::element> parse(std::string_view text) noexcept {
  if (t_shield) return parse_with(t_shield->main, text);
  thread_local ThreadParser tp;
  return tp.parse(text);
}

Result<simdjson::dom::element> parse_aux(std::string_view text) noexcept {
  if (t_shield) return parse_with(t_shield->aux, text);
  thread_local ThreadParser tp;
  return tp.parse(text);
}

struct Parser::Impl : ThreadParser {};

Parser::Parser() : impl_(std::make_unique<Impl>()) {}
Parser::~Parser() = default;

Result<simdjson::dom::element> Parser::parse(std::string_view text) noexcept { return impl_->parse(text); }

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0; // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

} // namespace korvel::json
