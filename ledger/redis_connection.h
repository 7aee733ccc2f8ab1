// redis_connection: one blocking connection to a Redis server through
// hiredis — connect, authenticate, select the database, send commands (one,
// or pipelined) and read the replies into plain values.
//
// Not synchronised: its owner serialises every call.
#pragma once

#include "core/result.h"
#include "ledger/hiredis_library.h"
#include "ledger/redis_url.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::ledger {

// A reply reduced to what the ledger reads. An error reply is a reply, not a
// failure: the connection stays usable after it.
struct RedisReply {
  enum class Kind { string, integer, nil, status, error, array, other };
  Kind kind = Kind::nil;
  std::string text; // string, status and error replies
  long long integer = 0;
  std::vector<RedisReply> elements;

  bool is_error() const { return kind == Kind::error; }
};

using RedisCommand = std::vector<std::string_view>;

class RedisConnection {
public:
  // Connects within `timeout`, then runs AUTH and SELECT as the URL asks.
  // Every command afterwards waits at most `timeout` for its reply. Errors
  // name the server by host and port, never by the password.
  static Result<RedisConnection, std::string> open(const Hiredis& api, const RedisUrl& url,
                                                   std::chrono::milliseconds timeout);

  RedisConnection(RedisConnection&& other) noexcept;
  RedisConnection& operator=(RedisConnection&& other) noexcept;
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;
  ~RedisConnection();

  // One command and its reply. A failure (I/O, timeout, protocol) leaves the
  // connection unusable: drop it.
  Result<RedisReply, std::string> command(const RedisCommand& argv);

  // Sends every command, then reads their replies in order. On a failure,
  // `replies` holds those read before it and `error` says why; the state of
  // the commands without a reply is unknown.
  struct Pipelined {
    std::vector<RedisReply> replies;
    std::optional<std::string> error;
  };
  Pipelined pipeline(const std::vector<RedisCommand>& commands);

private:
  RedisConnection(const Hiredis& api, redisContext* context, std::string where)
      : api_(&api), context_(context), where_(std::move(where)) {}
  std::string failure() const;

  const Hiredis* api_;
  redisContext* context_;
  std::string where_; // "host:port", for errors
};

} // namespace korvel::ledger
