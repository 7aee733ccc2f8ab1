#include "providers/http/header_line.h"

#include "providers/http/header_map.h"

namespace korvel {

namespace {

// Optional white space around a value, and the line ending.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

} // namespace

HeaderLine parse_header_line(std::string_view line) noexcept {
  HeaderLine out;
  if (line.starts_with("HTTP/")) {
    // Read here rather than asked of libcurl, which may not be called from
    // inside its callbacks.
    out.kind = HeaderLine::Kind::status;
    std::size_t sp = line.find(' ');
    unsigned code = 0;
    for (std::size_t i = sp + 1; sp != std::string_view::npos && i < sp + 4 && i < line.size(); ++i) {
      char c = line[i];
      if (c < '0' || c > '9') break;
      code = code * 10 + static_cast<unsigned>(c - '0');
    }
    out.status = static_cast<std::uint16_t>(code);
    return out;
  }
  if (trim_ows(line).empty()) {
    out.kind = HeaderLine::Kind::end;
    return out;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return out; // obsolete line folding
  std::string_view name = line.substr(0, colon);
  if (!is_header_name(name)) return out;
  out.kind = HeaderLine::Kind::field;
  out.name = name;
  out.value = trim_ows(line.substr(colon + 1));
  return out;
}

} // namespace korvel
