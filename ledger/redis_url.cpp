#include "ledger/redis_url.h"

#include <charconv>
#include <optional>

namespace korvel::ledger {

namespace {

// Accepts only a non-empty string that is digits all the way through and fits T; "12a", "" and,
// for uint16_t, "70000" (out of range) all give nullopt.
template <class T> std::optional<T> decimal(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Returns the value of one hex digit in either case, or -1 so the caller can reject the escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Passwords with ':', '@' or '/' travel percent-encoded.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two more characters: with i at the '%', i + 2 must still be inside the text, so
    // a trailing "%4" is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte, e.g. "%3A" gives 3 * 16 + 10 = 58, the ':' character; i then skips
    // past both digits.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

} // namespace

Result<RedisUrl, std::string> parse_redis_url(std::string_view url) {
  constexpr std::string_view scheme = "redis://";
  if (url.substr(0, scheme.size()) != scheme) return unexpected(std::string("the scheme must be redis://"));
  std::string_view rest = url.substr(scheme.size());
  RedisUrl out;

  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view db = rest.substr(slash + 1);
    if (!db.empty()) {
      auto n = decimal<std::uint32_t>(db);
      if (!n) return unexpected(std::string("the database must be a number"));
      out.db = *n;
    }
  }

  // The last '@' ends the credentials, and only the ":password" form is allowed: "user:pw@h" is
  // refused, and ":@h" leaves the password empty.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (userinfo.empty() || userinfo[0] != ':')
      return unexpected(std::string("credentials must have the form :password@"));
    auto password = percent_decode(userinfo.substr(1));
    if (!password) return unexpected(std::string("the password has a malformed percent escape"));
    out.password = std::move(*password);
  }

  std::string_view port;
  if (!authority.empty() && authority[0] == '[') { // an IPv6 literal
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return unexpected(std::string("an IPv6 host lacks its ']'"));
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':')
        return unexpected(std::string("the host is followed by something other than a port"));
      port = after.substr(1);
      if (port.empty()) return unexpected(std::string("the port is empty"));
    }
  } else {
    // Without brackets, the first ':' starts the port, so "h:1:2" hands "1:2" to decimal and is
    // refused.
    std::size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return unexpected(std::string("the port is empty"));
    }
  }
  if (out.host.empty()) return unexpected(std::string("the host is missing"));
  if (!port.empty()) {
    auto n = decimal<std::uint16_t>(port);
    // Port 0 parses as a number but is refused; an absent port leaves the default 6379.
    if (!n || *n == 0) return unexpected(std::string("the port must be a number from 1 to 65535"));
    out.port = *n;
  }
  return out;
}

} // namespace korvel::ledger
