/*
 * Wraps the server-side charge script. load_charge_script sends it with SCRIPT LOAD and returns
 * its digest. charge_command builds the EVALSHA call that names two keys and passes four
 * arguments, and charge_reply and lost_charge_script read what each call answers. Every
 * charge_command needs the digest from a load, and after a reply that matches lost_charge_script a
 * new load gives the digest to use from then on.
 */
#include "ledger/charge_script.h"

namespace korvel::ledger {

namespace {

// KEYS[1] spend, KEYS[2] mark; ARGV[1] charge number, ARGV[2] tokens, ARGV[3]
// mark TTL, ARGV[4] the first number of the pipelined batch.
constexpr std::string_view kChargeScript = R"lua(
local spent = redis.call('GET', KEYS[1]) or '0'
local n, first = tonumber(ARGV[1]), tonumber(ARGV[4])
local mark = tonumber(redis.call('GET', KEYS[2]) or '0') or 0
if n <= mark then return {spent, 0} end
if n > first and mark ~= n - 1 then
  return redis.error_reply('KORVELGAP charge ' .. ARGV[1] .. ' follows a charge that was not applied')
end
local repaired = 0
if not string.match(spent, '^%d+$') then
  spent, repaired = '0', 1
end
local b = ARGV[2]
local digits, carry, i, j = {}, 0, #spent, #b
while i > 0 or j > 0 or carry > 0 do
  local d = carry
  if i > 0 then d = d + string.byte(spent, i) - 48; i = i - 1 end
  if j > 0 then d = d + string.byte(b, j) - 48; j = j - 1 end
  carry = math.floor(d / 10)
  digits[#digits + 1] = string.char(48 + d % 10)
end
local sum = (string.gsub(string.reverse(table.concat(digits)), '^0+(%d)', '%1'))
local max = '18446744073709551615'
if #sum > #max or (#sum == #max and sum > max) then sum = max end
redis.call('SET', KEYS[2], ARGV[1], 'EX', ARGV[3])
redis.call('SET', KEYS[1], sum)
return {sum, repaired}
)lua";

} // namespace

// A transport failure passes through unchanged; only a reply that came back is checked here.
Result<std::string, std::string> load_charge_script(RedisConnection& conn) {
  auto reply = conn.command({"SCRIPT", "LOAD", kChargeScript});
  if (!reply) return unexpected(std::move(reply).error());
  // SCRIPT LOAD answers with the digest as a bulk string, so any other kind counts as a refusal;
  // `text` is empty for kinds that carry no text, such as an integer.
  if (reply->kind != RedisReply::Kind::string)
    return unexpected("Redis refused the charge script: " + reply->text);
  return std::move(reply->text);
}

std::optional<ChargeReply> charge_reply(const RedisReply& reply) {
  // The script's table {sum, repaired} arrives as an array of a bulk string and an integer. An
  // error reply, whether KORVELGAP or NOSCRIPT, fails this shape check and gives nullopt.
  if (reply.kind != RedisReply::Kind::array || reply.elements.size() != 2) return std::nullopt;
  const RedisReply& total = reply.elements[0];
  const RedisReply& repaired = reply.elements[1];
  if (total.kind != RedisReply::Kind::string || repaired.kind != RedisReply::Kind::integer)
    return std::nullopt;
  // `total` views `reply.text`, so the ChargeReply must not outlive the reply it came from.
  return ChargeReply{total.text, repaired.integer != 0};
}

bool lost_charge_script(const RedisReply& reply) {
  // rfind with position 0 is a prefix test: only an error whose text begins with NOSCRIPT matches.
  return reply.is_error() && reply.text.rfind("NOSCRIPT", 0) == 0;
}

RedisCommand charge_command(std::string_view sha, std::string_view spend_key, std::string_view mark_key,
                            std::string_view number, std::string_view tokens, std::string_view mark_ttl_secs,
                            std::string_view batch_first) {
  // "2" is the key count, so the server takes spend_key and mark_key as KEYS[1] and KEYS[2] and
  // the four values after them as ARGV[1] to ARGV[4], in the order the script reads them.
  return {"EVALSHA", sha, "2", spend_key, mark_key, number, tokens, mark_ttl_secs, batch_first};
}

} // namespace korvel::ledger
