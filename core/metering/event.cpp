/*
 * Builds, fills, counts, writes and reads usage events. A caller starts from UsageEvent::make,
 * chains the with_ setters, then calls apply to copy a ParsedUsage and optionally CallFacts in;
 * billable_tokens sums the counts with saturation. append_json writes fields in a fixed order with
 * schema_version first, while read_usage_event accepts keys in any order through FieldReader and
 * checks the required ones with a bitmask after its loop. read_event_after_fragment reuses the
 * reader on the tail of a line that starts with a cut-off write.
 */
#include "core/metering/event.h"

#include "core/json/json_doc.h"
#include "core/json/json_number.h"
#include "core/json/json_write.h"
#include "core/saturating.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace korvel {

// Accepts only the exact strings to_string(Backend) writes, so a written backend reads back; any
// other spelling, including a different case, is refused.
std::optional<Backend> parse_backend(std::string_view s) noexcept {
  if (s == "external") return Backend::external;
  if (s == "self_hosted") return Backend::self_hosted;
  return std::nullopt;
}

UsageEvent UsageEvent::make(std::string request_id, std::string occurred_at, std::string provider,
                            std::string model, Backend backend) {
  UsageEvent e;
  e.request_id = std::move(request_id);
  e.occurred_at = std::move(occurred_at);
  e.provider = std::move(provider);
  e.model = std::move(model);
  e.backend = backend;
  return e;
}

// Callable only on an rvalue, such as the result of make or of another setter; each field is
// replaced outright, so passing nullopt clears it.
UsageEvent UsageEvent::with_attribution(std::optional<std::string> virtual_key,
                                        std::optional<std::string> subject,
                                        std::optional<std::string> group) && {
  virtual_key_id = std::move(virtual_key);
  subject_id = std::move(subject);
  group_id = std::move(group);
  return std::move(*this);
}

UsageEvent UsageEvent::with_session(std::optional<std::string> session) && {
  session_id = std::move(session);
  return std::move(*this);
}

UsageEvent UsageEvent::with_route(std::optional<std::string> r) && {
  route = std::move(r);
  return std::move(*this);
}

std::uint64_t UsageEvent::billable_tokens() const noexcept {
  return korvel::billable_tokens(tokens_in, tokens_out, cache_creation_tokens, cache_read_tokens,
                                 reasoning_tokens, reasoning_included);
}

UsageEvent apply(const ParsedUsage& usage, UsageEvent event) {
  // A reasoning count of 0 is stored as absent, so the writer leaves reasoning_tokens out rather
  // than writing 0.
  event.reasoning_tokens = usage.reasoning_tokens != 0 ? std::optional(usage.reasoning_tokens) : std::nullopt;
  event.tokens_in = usage.tokens_in;
  event.tokens_out = usage.tokens_out;
  event.cache_creation_tokens = usage.cache_creation_tokens;
  event.cache_read_tokens = usage.cache_read_tokens;
  event.reasoning_included = usage.reasoning_included;
  // Durations are copied only when the parsed usage carries one, and are then marked origin;
  // otherwise a duration already on the event keeps its value and source.
  if (usage.duration_ms) {
    event.duration_ms = usage.duration_ms;
    event.duration_source = LatencySource::origin;
  }
  if (usage.time_to_first_token_ms) {
    event.time_to_first_token_ms = usage.time_to_first_token_ms;
    event.time_to_first_token_source = LatencySource::origin;
  }
  // Only unavailable is promoted, so an event already marked partial stays partial. Attempts below
  // 1 become 1, and an outcome set earlier is kept.
  if (event.usage_completeness == UsageCompleteness::unavailable)
    event.usage_completeness = UsageCompleteness::final;
  if (event.attempts < 1) event.attempts = 1;
  if (!event.outcome) event.outcome = "success";
  return event;
}

UsageEvent apply(const ParsedUsage& usage, const CallFacts& facts, UsageEvent event) {
  event = apply(usage, std::move(event));
  // Runs the plain apply first, then overwrites its defaults with the call's own facts;
  // facts.outcome replaces the event's outcome even when it is absent, and attempts 0 is still
  // raised to 1.
  event.usage_completeness = facts.completeness;
  event.usage_basis = facts.basis;
  event.attempts = facts.attempts < 1 ? 1 : facts.attempts;
  event.outcome = facts.outcome;
  event.upstream_request_id = facts.upstream_request_id;
  // A source is set only beside a duration the event actually has, so the writer never emits a
  // source without its value.
  if (event.duration_ms) event.duration_source = facts.duration_source;
  if (event.time_to_first_token_ms) event.time_to_first_token_source = facts.time_to_first_token_source;
  return event;
}

std::uint64_t billable_tokens(std::uint64_t tokens_in, std::uint64_t tokens_out,
                              std::uint64_t cache_creation_tokens, std::uint64_t cache_read_tokens,
                              std::optional<std::uint64_t> reasoning_tokens,
                              std::optional<bool> reasoning_included) noexcept {
  // Example: out 100 with reasoning 150 and inclusion unknown adds 150, while reasoning 80 adds 0.
  // Inclusion false adds the whole count, and true adds nothing.
  std::uint64_t reasoning = reasoning_tokens.value_or(0);
  std::uint64_t extra = 0;
  // Inclusion unknown: a reasoning count above the whole output cannot be inside it.
  if (!reasoning_included)
    extra = reasoning > tokens_out ? reasoning : 0;
  else if (!*reasoning_included)
    extra = reasoning;
  std::uint64_t sum = sat_add(tokens_in, cache_creation_tokens);
  sum = sat_add(sum, cache_read_tokens);
  sum = sat_add(sum, tokens_out);
  return sat_add(sum, extra);
}

// ---------------------------------------------------------------------------
// Writer

namespace {

// Every key after the first follows a value: the object opens with
// schema_version, which is always present.
using json::append_count;
using json::append_next_key;

// Each put_ helper writes its member with a leading comma through append_next_key; the optional
// ones write nothing when the value is absent, so absent fields leave no key.
void put_str(std::string& out, std::string_view key, std::string_view v) {
  append_next_key(out, key);
  json::append_quoted(out, v);
}

void put_opt_str(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  if (v) put_str(out, key, *v);
}

void put_opt_count(std::string& out, std::string_view key, std::optional<std::uint64_t> v) {
  if (v) append_count(out, key, *v);
}

// Unlike put_str, the value is copied raw between quotes; callers pass only to_string results of
// enumerations.
void put_word(std::string& out, std::string_view key, std::string_view word) {
  append_next_key(out, key);
  out += '"';
  out += word; // enumeration strings need no escaping
  out += '"';
}

} // namespace

// This order is the wire order. The counts, completeness, basis and attempts are always written,
// while each latency source is written only when set.
void append_json(std::string& out, const UsageEvent& e) {
  out += "{\"schema_version\":";
  json::append_quoted(out, e.schema_version);
  put_str(out, "request_id", e.request_id);
  put_str(out, "occurred_at", e.occurred_at);
  put_str(out, "provider", e.provider);
  put_str(out, "model", e.model);
  put_word(out, "backend", to_string(e.backend));
  put_opt_str(out, "virtual_key_id", e.virtual_key_id);
  put_opt_str(out, "subject_id", e.subject_id);
  put_opt_str(out, "group_id", e.group_id);
  put_opt_str(out, "route", e.route);
  put_opt_str(out, "session_id", e.session_id);
  put_opt_str(out, "idempotency_key", e.idempotency_key);
  put_opt_str(out, "run_id", e.run_id);
  put_opt_str(out, "step_id", e.step_id);
  put_opt_str(out, "parent_id", e.parent_id);
  put_opt_str(out, "trace_context", e.trace_context);
  append_count(out, "tokens_in", e.tokens_in);
  append_count(out, "tokens_out", e.tokens_out);
  append_count(out, "cache_creation_tokens", e.cache_creation_tokens);
  append_count(out, "cache_read_tokens", e.cache_read_tokens);
  put_word(out, "usage_completeness", to_string(e.usage_completeness));
  put_word(out, "usage_basis", to_string(e.usage_basis));
  append_count(out, "attempts", e.attempts);
  put_opt_str(out, "outcome", e.outcome);
  put_opt_str(out, "upstream_request_id", e.upstream_request_id);
  // gpu_seconds has no helper: append_f64 writes the number bare after the key.
  if (e.gpu_seconds) {
    append_next_key(out, "gpu_seconds");
    append_f64(out, *e.gpu_seconds);
  }
  put_opt_count(out, "duration_ms", e.duration_ms);
  if (e.duration_source) put_word(out, "duration_source", to_string(*e.duration_source));
  put_opt_count(out, "time_to_first_token_ms", e.time_to_first_token_ms);
  if (e.time_to_first_token_source)
    put_word(out, "time_to_first_token_source", to_string(*e.time_to_first_token_source));
  put_opt_count(out, "reasoning_tokens", e.reasoning_tokens);
  if (e.reasoning_included) {
    append_next_key(out, "reasoning_included");
    out += *e.reasoning_included ? "true" : "false";
  }
  out += '}';
}

std::string to_json(const UsageEvent& e) {
  std::string out;
  // The reserve is only a capacity hint; a longer event just grows the string.
  out.reserve(384);
  append_json(out, e);
  return out;
}

// ---------------------------------------------------------------------------
// Reader

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

std::string type_error(std::string_view key, std::string_view expected) {
  std::string msg = "invalid type for `";
  msg += key;
  msg += "`: expected ";
  msg += expected;
  return msg;
}

// Accepts an integer of either signed kind as long as it is not negative; a float, even 5.0, or a
// negative value is refused and the caller reports it.
bool read_u64(element v, std::uint64_t& out) {
  switch (v.type()) {
  case element_type::UINT64:
    out = std::uint64_t(v);
    return true;
  case element_type::INT64: {
    std::int64_t i = std::int64_t(v);
    if (i < 0) return false;
    out = static_cast<std::uint64_t>(i);
    return true;
  }
  default:
    return false;
  }
}

// One field of the event: reads `v` into the event, or names what it expected.
struct FieldReader {
  // Each method returns true on success; on failure fail() stores the message in error and returns
  // false, so the caller can return that message unchanged.
  UsageEvent& e;
  std::string error;

  // Copies the text out of the parser's buffer, so the event owns its strings.
  bool str(std::string_view key, element v, std::string& out) {
    std::string_view s;
    if (v.get_string().get(s)) return fail(key, "a string");
    out.assign(s);
    return true;
  }
  // JSON null clears the field; any other value that is not a string is a type error.
  bool opt_str(std::string_view key, element v, std::optional<std::string>& out) {
    if (v.is_null()) return out.reset(), true;
    out.emplace();
    return str(key, v, *out);
  }
  bool count(std::string_view key, element v, std::uint64_t& out) {
    return read_u64(v, out) || fail(key, "an unsigned 64-bit integer");
  }
  bool opt_count(std::string_view key, element v, std::optional<std::uint64_t>& out) {
    if (v.is_null()) return out.reset(), true;
    out.emplace();
    return count(key, v, *out);
  }
  // Fails with the same message whether the value is not a string or is a string that parse
  // refuses, e.g. backend "External".
  template <class Enum, class Parse>
  bool word(std::string_view key, element v, Enum& out, Parse parse, std::string_view expected) {
    std::string_view s;
    std::optional<Enum> parsed;
    if (v.get_string().get(s) || !(parsed = parse(s))) return fail(key, expected);
    out = *parsed;
    return true;
  }
  template <class Enum, class Parse>
  bool opt_word(std::string_view key, element v, std::optional<Enum>& out, Parse parse,
                std::string_view expected) {
    if (v.is_null()) return out.reset(), true;
    // Parses into a local, so out keeps its previous value when the word is refused.
    Enum value{};
    if (!word(key, v, value, parse, expected)) return false;
    out = value;
    return true;
  }
  bool fail(std::string_view key, std::string_view expected) {
    error = type_error(key, expected);
    return false;
  }
};

constexpr std::string_view kLatencySources = "\"origin\" or \"boundary\"";

} // namespace

Result<UsageEvent> read_usage_event(element value) {
  simdjson::dom::object obj;
  if (value.get_object().get(obj)) return unexpected(std::string("usage event is not a JSON object"));
  UsageEvent e;
  FieldReader r{e, {}};
  // Required fields, by bit: schema_version, request_id, occurred_at, provider,
  // model, backend, tokens_in, tokens_out.
  static constexpr std::string_view kRequired[] = {"schema_version", "request_id", "occurred_at",
                                                   "provider",       "model",      "backend",
                                                   "tokens_in",      "tokens_out"};
  // Bit i of seen is set once kRequired[i] is met; e.g. seeing only schema_version and request_id
  // leaves seen == 0b11.
  unsigned seen = 0;
  auto required = [&seen](unsigned bit, bool ok) {
    seen |= 1u << bit;
    return ok;
  };
  // Unknown keys match no branch and leave ok true, so they are skipped.
  for (auto [key, v] : obj) {
    bool ok = true;
    if (key == "schema_version")
      ok = required(0, r.str(key, v, e.schema_version));
    else if (key == "request_id")
      ok = required(1, r.str(key, v, e.request_id));
    else if (key == "occurred_at")
      ok = required(2, r.str(key, v, e.occurred_at));
    else if (key == "provider")
      ok = required(3, r.str(key, v, e.provider));
    else if (key == "model")
      ok = required(4, r.str(key, v, e.model));
    else if (key == "backend")
      ok = required(5, r.word(key, v, e.backend, parse_backend, "\"external\" or \"self_hosted\""));
    else if (key == "tokens_in")
      ok = required(6, r.count(key, v, e.tokens_in));
    else if (key == "tokens_out")
      ok = required(7, r.count(key, v, e.tokens_out));
    else if (key == "virtual_key_id")
      ok = r.opt_str(key, v, e.virtual_key_id);
    else if (key == "subject_id")
      ok = r.opt_str(key, v, e.subject_id);
    else if (key == "group_id")
      ok = r.opt_str(key, v, e.group_id);
    else if (key == "route")
      ok = r.opt_str(key, v, e.route);
    else if (key == "session_id")
      ok = r.opt_str(key, v, e.session_id);
    else if (key == "idempotency_key")
      ok = r.opt_str(key, v, e.idempotency_key);
    else if (key == "run_id")
      ok = r.opt_str(key, v, e.run_id);
    else if (key == "step_id")
      ok = r.opt_str(key, v, e.step_id);
    else if (key == "parent_id")
      ok = r.opt_str(key, v, e.parent_id);
    else if (key == "trace_context")
      ok = r.opt_str(key, v, e.trace_context);
    else if (key == "cache_creation_tokens")
      ok = r.count(key, v, e.cache_creation_tokens);
    else if (key == "cache_read_tokens")
      ok = r.count(key, v, e.cache_read_tokens);
    else if (key == "usage_completeness")
      ok = r.word(key, v, e.usage_completeness, parse_usage_completeness,
                  "\"final\", \"partial\" or \"unavailable\"");
    else if (key == "usage_basis")
      ok = r.word(key, v, e.usage_basis, parse_usage_basis, "\"provider_reported\" or \"estimated\"");
    else if (key == "attempts") {
      // Read as 64 bits first, so a value such as 2^32 is refused with a 32-bit message instead of
      // being cut down; 0 is accepted as written.
      std::uint64_t n = 0;
      ok = r.count(key, v, n);
      if (ok && n > std::numeric_limits<std::uint32_t>::max()) ok = r.fail(key, "an unsigned 32-bit integer");
      e.attempts = static_cast<std::uint32_t>(n);
    } else if (key == "outcome")
      ok = r.opt_str(key, v, e.outcome);
    else if (key == "upstream_request_id")
      ok = r.opt_str(key, v, e.upstream_request_id);
    else if (key == "gpu_seconds") {
      // is_number admits integers too, which get_double converts, so 3 reads as 3.0.
      double d = 0;
      if (v.is_null())
        e.gpu_seconds.reset();
      else if (v.is_number() && !v.get_double().get(d))
        e.gpu_seconds = d;
      else
        ok = r.fail(key, "a number");
    } else if (key == "duration_ms")
      ok = r.opt_count(key, v, e.duration_ms);
    else if (key == "duration_source")
      ok = r.opt_word(key, v, e.duration_source, parse_latency_source, kLatencySources);
    else if (key == "time_to_first_token_ms")
      ok = r.opt_count(key, v, e.time_to_first_token_ms);
    else if (key == "time_to_first_token_source")
      ok = r.opt_word(key, v, e.time_to_first_token_source, parse_latency_source, kLatencySources);
    else if (key == "reasoning_tokens")
      ok = r.opt_count(key, v, e.reasoning_tokens);
    else if (key == "reasoning_included") {
      // Only true, false or null are accepted; 0 or 1 is a type error.
      bool b = false;
      if (v.is_null())
        e.reasoning_included.reset();
      else if (!v.get_bool().get(b))
        e.reasoning_included = b;
      else
        ok = r.fail(key, "a boolean");
    }
    // The first bad field ends the read; later fields are not examined.
    if (!ok) return unexpected(std::move(r.error));
  }
  // Checked after the loop so keys may come in any order; the first missing field in kRequired
  // order is reported, e.g. provider ahead of model.
  for (unsigned i = 0; i < std::size(kRequired); ++i) {
    if (!(seen & (1u << i))) return unexpected("missing field `" + std::string(kRequired[i]) + "`");
  }
  // The version is compared only after every field has been read, so a type error in another field
  // is reported ahead of an unsupported version.
  if (e.schema_version != kWireContractVersion)
    return unexpected("unsupported schema_version " + json::debug_quoted(e.schema_version));
  return e;
}

Result<UsageEvent> read_usage_event(std::string_view json_text) {
  auto doc = json::parse(json_text);
  // A parse failure's message is passed through unchanged.
  if (!doc) return unexpected(std::move(doc.error()));
  return read_usage_event(*doc);
}

std::optional<UsageEvent> read_event_after_fragment(std::string_view line) {
  static constexpr std::string_view kLineStart = R"({"schema_version":)";
  // Only the last occurrence of the start is tried; if the glued event holds that text inside a
  // string value, the suffix fails to read and nothing is returned.
  std::size_t at = line.rfind(kLineStart);
  // at == 0 means no bytes come before the start, so there is no cut-off fragment and nothing is
  // returned; a line with no start at all also returns nothing.
  if (at == 0 || at == std::string_view::npos) return std::nullopt;
  Result<UsageEvent> event = read_usage_event(line.substr(at));
  if (!event) return std::nullopt;
  return std::move(*event);
}

} // namespace korvel
