// json_doc: the one entry point for parsing outside JSON text. Every document
// from outside (provider bodies, stream lines, request texts, host JSON) goes
// through here so the nesting cap and the error texts are the same everywhere.
#pragma once

#include "core/result.h"

#include <memory>
#include <simdjson.h>
#include <string>
#include <string_view>

namespace korvel::json {

// Documents nested deeper than this are rejected rather than walked.
inline constexpr std::size_t kMaxDepth = 128;

// Parses `text` with this thread's reusable parser. The returned element
// borrows the parser's buffers: it is valid until the next parse() call on
// the same thread (or, parsed under a ParserShield, until that shield ends),
// so copy out what must outlive it.
Result<simdjson::dom::element> parse(std::string_view text) noexcept;

// A second, independent parser per thread, for code that must hold one
// document while parsing another (a request while reading a host's JSON).
Result<simdjson::dom::element> parse_aux(std::string_view text) noexcept;

// While one lives on a thread, parse() and parse_aux() on that thread use
// parsers of their own (made on first use), so every document parsed there
// before it stays valid. Held around code the parsing caller does not control
// that may parse on the same thread: a host's logging handler runs while a
// decoder still reads a document. Nests; not movable.
class ParserShield {
public:
  ParserShield() noexcept;
  ~ParserShield();
  ParserShield(const ParserShield&) = delete;
  ParserShield& operator=(const ParserShield&) = delete;

  struct Parsers;

private:
  Parsers* own_;   // null when it could not be allocated: the shield then does nothing
  Parsers* outer_; // the shield in force before this one, if any
};

// A parser of its own with the same rules (nesting cap, wide integers),
// for a caller that holds a document while code it does not control may
// parse others on the same thread. Not thread-safe; reusable.
class Parser {
public:
  Parser();
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  // The element is valid until this parser's next parse.
  Result<simdjson::dom::element> parse(std::string_view text) noexcept;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Appends `s` to `out` as a JSON string literal (quotes included), escaping
// quotes, backslashes and control characters; other bytes pass through.
void append_quoted(std::string& out, std::string_view s);

// The debug form of a caller's word in error messages: double-quoted with
// escapes, e.g. "tok\"en".
std::string debug_quoted(std::string_view s);

} // namespace korvel::json
