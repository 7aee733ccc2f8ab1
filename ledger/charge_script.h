// charge_script: the Lua script that applies one charge on the server, and
// the commands that load and call it.
//
// A charge at or below the instance's mark was applied before and is
// skipped. Within a pipelined batch a charge also needs its predecessor
// applied: the server runs the rest of a pipeline after an error reply, and a
// later charge raising the mark would make the refused one look applied.
// (The first of a batch needs no such proof: everything before it was
// acknowledged.) Otherwise the script raises the mark and adds the tokens,
// as decimal strings added digit by digit and saturating at 2^64 - 1: Lua
// numbers are doubles and lose tokens above 2^53, INCRBY stops at 2^63 - 1.
// A spend that is not a decimal count (a hand-edited key, say) would refuse
// every charge and, since charges are applied in order, hold up all that
// follow: the script starts it again from this charge and says so. It
// returns the scope's new spend (or its unchanged one, for a skipped charge,
// which may then not be a count) and whether it was repaired.
#pragma once

#include "core/result.h"
#include "ledger/redis_connection.h"

#include <optional>
#include <string>
#include <string_view>

namespace korvel::ledger {

// Loads the script into the server's script cache; its SHA1 digest, or why
// the server did not take it.
Result<std::string, std::string> load_charge_script(RedisConnection& conn);

// What the script answered for one charge: the scope's spend as the server
// now holds it, and whether a spend that was not a count was started again.
struct ChargeReply {
  std::string_view total;
  bool repaired = false;
};

// The script's answer, or nothing for a reply of another shape (an error).
std::optional<ChargeReply> charge_reply(const RedisReply& reply);

// Whether a reply says the server no longer has the script (a restart, a
// SCRIPT FLUSH): it must be loaded again.
bool lost_charge_script(const RedisReply& reply);

// The call of the script, with `sha` as loaded, for one charge: `spend_key`
// and `mark_key` are its keys; `number` the charge's number, `tokens` its
// amount, `mark_ttl_secs` how long the mark outlives an idle instance and
// `batch_first` the number of the first charge of its pipelined batch, all
// decimal. Views into the caller's strings, which must outlive the command.
RedisCommand charge_command(std::string_view sha, std::string_view spend_key, std::string_view mark_key,
                            std::string_view number, std::string_view tokens, std::string_view mark_ttl_secs,
                            std::string_view batch_first);

} // namespace korvel::ledger
