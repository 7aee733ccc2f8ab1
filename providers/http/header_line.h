// header_line: what one line of a response head says, read without I/O.
//
// libcurl hands its header callback one line at a time, line ending
// included: a status line ("HTTP/1.1 200 OK"), a field, or the empty line
// that ends a block. Interim 1xx answers and a proxy's CONNECT answer bring
// blocks of their own; the caller starts afresh at each status line.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvel {

struct HeaderLine {
  enum class Kind {
    status, // a status line: a new header block begins
    end,    // the empty line after a block
    field,  // name: value
    ignored // obsolete folding, an invalid name: not kept
  };
  Kind kind = Kind::ignored;
  std::uint16_t status = 0; // status lines; 0 when no three-digit code follows the first space
  std::string_view name;    // fields: as sent (HeaderMap folds it)
  std::string_view value;   // fields: without surrounding white space and line ending
};

// Views point into `line`.
HeaderLine parse_header_line(std::string_view line) noexcept;

} // namespace korvel
