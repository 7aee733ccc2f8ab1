/*
 * Reads an optional str argument as a JSON header map, so a parse failure becomes ValueError
 * carrying the parser's own message.
 */
#include "binding/headers.h"

#include "binding/errors.h"

namespace korvel::py {

bool headers_arg(PyObject* o, ArgName a, HeaderMap& out) {
  std::optional<std::string_view> text;
  if (!to_opt_str(o, a, text)) return false;
  auto map = parse_headers_json(text);
  if (!map) {
    raise(ErrorKind::value, map.error());
    return false;
  }
  out = std::move(*map);
  return true;
}

} // namespace korvel::py
