// redis_url: the address of a shared ledger, read from a
// `redis://[:password@]host[:port][/db]` URL.
#pragma once

#include "core/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::ledger {

struct RedisUrl {
  std::string host;
  std::uint16_t port = 6379;
  std::string password; // empty: no AUTH
  std::uint32_t db = 0;
};

// Reads `url`. The error says what is wrong without quoting the URL, which
// may carry a password.
Result<RedisUrl, std::string> parse_redis_url(std::string_view url);

} // namespace korvel::ledger
