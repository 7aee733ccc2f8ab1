/*
 * Adapts hiredis's blocking C calls to owned C++ values. open connects, sets the timeout for each
 * later read and write, then runs AUTH and SELECT. command and pipeline turn a RedisCommand into
 * hiredis's pointer and length arrays. convert copies each reply into a RedisReply, and the
 * hiredis reply is freed at once. The object owns its redisContext, frees it in the destructor or
 * on move assignment, and leaves a null context in a moved-from object.
 */
#include "ledger/redis_connection.h"

#include <sys/time.h>
#include <utility>

namespace korvel::ledger {

namespace {

// For example, 1500 ms gives tv_sec 1 and tv_usec 500000.
timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(d.count() / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((d.count() % 1000) * 1000);
  return tv;
}

// Copies recursively, with no pointers left into hiredis memory. Text is copied with its length,
// so embedded NUL bytes survive. Reply types not listed become `other` with no payload.
RedisReply convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
  case REDIS_REPLY_STRING:
    out.kind = RedisReply::Kind::string;
    break;
  case REDIS_REPLY_STATUS:
    out.kind = RedisReply::Kind::status;
    break;
  case REDIS_REPLY_ERROR:
    out.kind = RedisReply::Kind::error;
    break;
  case REDIS_REPLY_INTEGER:
    out.kind = RedisReply::Kind::integer;
    break;
  case REDIS_REPLY_NIL:
    out.kind = RedisReply::Kind::nil;
    break;
  case REDIS_REPLY_ARRAY:
    out.kind = RedisReply::Kind::array;
    break;
  default:
    out.kind = RedisReply::Kind::other;
    break;
  }
  if (out.kind == RedisReply::Kind::integer) out.integer = r->integer;
  if ((out.kind == RedisReply::Kind::string || out.kind == RedisReply::Kind::status ||
       out.kind == RedisReply::Kind::error) &&
      r->str)
    out.text.assign(r->str, r->len);
  if (out.kind == RedisReply::Kind::array)
    for (std::size_t i = 0; i < r->elements; ++i)
      out.elements.push_back(convert(r->element[i]));
  return out;
}

// Holds pointers into the command's views, so it is valid only while those strings live. Passing
// the sizes means the views need not end in a NUL.
struct Argv {
  std::vector<const char*> data;
  std::vector<std::size_t> sizes;

  explicit Argv(const RedisCommand& command) {
    data.reserve(command.size());
    sizes.reserve(command.size());
    for (std::string_view part : command) {
      data.push_back(part.data());
      sizes.push_back(part.size());
    }
  }
  int count() const { return static_cast<int>(data.size()); }
};

} // namespace

Result<RedisConnection, std::string> RedisConnection::open(const Hiredis& api, const RedisUrl& url,
                                                           std::chrono::milliseconds timeout) {
  std::string where = url.host + ":" + std::to_string(url.port);
  // A null context means allocation failed; a failure to connect comes back as a context with
  // `err` set.
  redisContext* context = api.connect_with_timeout(url.host.c_str(), url.port, to_timeval(timeout));
  if (!context) return unexpected("cannot connect to Redis at " + where + ": out of memory");
  // Built before `err` is checked so that its destructor frees the context on every early return
  // below.
  RedisConnection conn(api, context, where);
  if (context->err) return unexpected("cannot connect to Redis at " + where + ": " + conn.failure());
  if (api.set_timeout(context, to_timeval(timeout)) != REDIS_OK)
    return unexpected("cannot set a timeout on the connection to Redis at " + where);
  // An empty password skips AUTH; only the password is sent.
  if (!url.password.empty()) {
    auto reply = conn.command({"AUTH", url.password});
    if (!reply) return unexpected(std::move(reply).error());
    if (reply->is_error()) return unexpected("Redis at " + where + " refused the password: " + reply->text);
  }
  // Database 0 is where a new connection starts, so SELECT is skipped for it.
  if (url.db != 0) {
    std::string db = std::to_string(url.db);
    auto reply = conn.command({"SELECT", db});
    if (!reply) return unexpected(std::move(reply).error());
    if (reply->is_error())
      return unexpected("Redis at " + where + " refused database " + db + ": " + reply->text);
  }
  return conn;
}

RedisConnection::RedisConnection(RedisConnection&& other) noexcept
    : api_(other.api_), context_(std::exchange(other.context_, nullptr)), where_(std::move(other.where_)) {}

RedisConnection& RedisConnection::operator=(RedisConnection&& other) noexcept {
  if (this != &other) {
    // The self-move check keeps this from freeing the context it is about to adopt.
    if (context_) api_->free_context(context_);
    api_ = other.api_;
    context_ = std::exchange(other.context_, nullptr);
    where_ = std::move(other.where_);
  }
  return *this;
}

RedisConnection::~RedisConnection() {
  if (context_) api_->free_context(context_);
}

// Reads context_, so it must not be called on a moved-from connection.
std::string RedisConnection::failure() const {
  if (context_->err && context_->errstr[0]) return context_->errstr;
  return "connection failed";
}

Result<RedisReply, std::string> RedisConnection::command(const RedisCommand& argv) {
  Argv a(argv);
  void* raw = api_->command_argv(context_, a.count(), a.data.data(), a.sizes.data());
  // A null reply means an I/O, timeout or protocol failure recorded in the context. An error reply
  // from the server is a non-null reply and is converted like any other.
  if (!raw) return unexpected("Redis at " + where_ + ": " + failure());
  RedisReply reply = convert(static_cast<redisReply*>(raw));
  api_->free_reply(raw);
  return reply;
}

RedisConnection::Pipelined RedisConnection::pipeline(const std::vector<RedisCommand>& commands) {
  Pipelined out;
  out.replies.reserve(commands.size());
  for (const RedisCommand& command : commands) {
    Argv a(command);
    // Appending only buffers the command locally. If an append fails, nothing has been read and
    // `replies` stays empty.
    if (api_->append_command_argv(context_, a.count(), a.data.data(), a.sizes.data()) != REDIS_OK) {
      out.error = "Redis at " + where_ + ": " + failure();
      return out;
    }
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    // The first get_reply flushes the buffer, and each call then blocks for the next reply. An
    // error reply is stored and reading goes on; only a failure stops the loop early.
    if (api_->get_reply(context_, &raw) != REDIS_OK || !raw) {
      out.error = "Redis at " + where_ + ": " + failure();
      return out;
    }
    out.replies.push_back(convert(static_cast<redisReply*>(raw)));
    api_->free_reply(raw);
  }
  return out;
}

} // namespace korvel::ledger
