/*
 * Stores each metered call as a fixed-size Record in 1024-record chunks, with every string
 * replaced by an id from a StringTable that keeps each distinct string once. append fills a Record
 * and interns the strings before any chunk is allocated, and it bumps size_ only after the record
 * is written. event() rebuilds the plain UsageEvent from a Record, formatting the request id and
 * the timestamp only at that point. fold() feeds records straight into a UsageAggregator without
 * building events. view() captures raw chunk pointers and string views, which stay valid because
 * neither records nor strings move.
 */
#include "core/metering/event_log.h"

#include <charconv>
#include <chrono>

namespace korvel {

namespace {

// Writes the decimal digits with no terminator and returns the end. 20 chars is the longest uint64
// in decimal, so the bound cannot be hit.
char* put_u64(char* p, std::uint64_t v) { return std::to_chars(p, p + 20, v).ptr; }

// Writes exactly two digits, zero-padded, so the caller must pass v below 100: 7 becomes "07".
char* put_2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

} // namespace

// The longest result is 4 + 20 + 1 + 20 = 45 chars, which fits the 48-byte buffer, so the size
// cast to uint8_t cannot wrap.
ShortText format_request_id(std::uint64_t unix_ms, std::uint64_t sequence) noexcept {
  ShortText t;
  char* p = t.data;
  *p++ = 'r', *p++ = 'e', *p++ = 'q', *p++ = '_';
  p = put_u64(p, unix_ms);
  *p++ = '_';
  p = put_u64(p, sequence);
  t.size = static_cast<std::uint8_t>(p - t.data);
  return t;
}

ShortText format_rfc3339_utc(std::int64_t unix_ns) noexcept {
  using namespace std::chrono;
  ShortText t;
  sys_time<nanoseconds> tp{nanoseconds(unix_ns)};
  // floor, not truncation, so instants before the epoch land on the earlier day with a
  // non-negative time of day.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  int year = static_cast<int>(ymd.year());
  // Returning the default-constructed ShortText gives size 0, so the caller sees an empty view.
  // The range check also keeps the two put_2 calls below 100 each.
  if (year < 0 || year > 9999) return t;
  auto in_day = tp - day;
  auto secs = floor<seconds>(in_day);
  hh_mm_ss<seconds> hms{secs};
  auto frac = static_cast<std::uint32_t>((in_day - secs).count()); // 0 .. 999'999'999

  char* p = t.data;
  // Writes the year as two zero-padded halves to get four digits: 987 becomes "09" then "87".
  p = put_2(p, static_cast<unsigned>(year / 100));
  p = put_2(p, static_cast<unsigned>(year % 100));
  *p++ = '-';
  p = put_2(p, static_cast<unsigned>(ymd.month()));
  *p++ = '-';
  p = put_2(p, static_cast<unsigned>(ymd.day()));
  *p++ = 'T';
  p = put_2(p, static_cast<unsigned>(hms.hours().count()));
  *p++ = ':';
  p = put_2(p, static_cast<unsigned>(hms.minutes().count()));
  *p++ = ':';
  p = put_2(p, static_cast<unsigned>(hms.seconds().count()));
  // The test also guarantees a non-zero digit exists, so the trimming loop below stops before n
  // reaches 0.
  if (frac != 0) {
    *p++ = '.';
    char digits[9];
    // Fills all nine digits right to left, keeping leading zeros. For example, frac 5 becomes
    // "000000005".
    for (int i = 8; i >= 0; --i, frac /= 10)
      digits[i] = static_cast<char>('0' + frac % 10);
    int n = 9;
    // Drops trailing zeros only: 123400000 leaves n = 4, and the output gets ".1234".
    while (digits[n - 1] == '0')
      --n;
    for (int i = 0; i < n; ++i)
      *p++ = digits[i];
  }
  *p++ = 'Z';
  t.size = static_cast<std::uint8_t>(p - t.data);
  return t;
}

StringTable::Id StringTable::intern(std::string_view s) {
  // ids_ keys are views into strings_, which is a deque, so a view stays valid as more strings are
  // added.
  if (auto it = ids_.find(s); it != ids_.end()) return it->second;
  strings_.emplace_back(s);
  try {
    // The new string is the last element, so its index is size - 1. The first interned string gets
    // id 0.
    Id id = static_cast<Id>(strings_.size() - 1);
    ids_.emplace(std::string_view(strings_.back()), id);
    return id;
  } catch (...) {
    // Undoes the emplace_back if the map insert throws, so strings_ and ids_ keep the same count
    // and a retry can intern the string again.
    strings_.pop_back();
    throw;
  }
}

ParsedUsage EventLog::Record::usage() const noexcept {
  ParsedUsage u;
  u.tokens_in = tokens_in;
  u.tokens_out = tokens_out;
  u.cache_creation_tokens = cache_creation_tokens;
  u.cache_read_tokens = cache_read_tokens;
  u.reasoning_tokens = reasoning_tokens;
  // When kReasoningKnown is clear, reasoning_included keeps ParsedUsage's default, and only the
  // flag records whether a value existed.
  if (flags & kReasoningKnown) u.reasoning_included = (flags & kReasoningIncluded) != 0;
  if (flags & kHasDuration) u.duration_ms = duration_ms;
  if (flags & kHasTtft) u.time_to_first_token_ms = time_to_first_token_ms;
  return u;
}

std::uint64_t EventLog::Record::billable_tokens() const noexcept {
  // As UsageEvent::billable_tokens after apply(): a zero reasoning count is
  // absent there, which bills the same as 0.
  ParsedUsage u = usage();
  return korvel::billable_tokens(u.tokens_in, u.tokens_out, u.cache_creation_tokens, u.cache_read_tokens,
                                 u.reasoning_tokens, u.reasoning_included);
}

std::uint64_t EventLog::append(const MeteredCall& c) {
  // Value-initialised so flags starts at 0 and each bit below is set only when its condition
  // holds.
  Record r{};
  r.tokens_in = c.usage.tokens_in;
  r.tokens_out = c.usage.tokens_out;
  r.cache_creation_tokens = c.usage.cache_creation_tokens;
  r.cache_read_tokens = c.usage.cache_read_tokens;
  r.reasoning_tokens = c.usage.reasoning_tokens;
  if (c.usage.reasoning_included) {
    r.flags |= Record::kReasoningKnown;
    if (*c.usage.reasoning_included) r.flags |= Record::kReasoningIncluded;
  }
  if (c.usage.duration_ms) {
    r.flags |= Record::kHasDuration;
    r.duration_ms = *c.usage.duration_ms;
  }
  if (c.usage.time_to_first_token_ms) {
    r.flags |= Record::kHasTtft;
    r.time_to_first_token_ms = *c.usage.time_to_first_token_ms;
  }
  if (c.facts.duration_source == LatencySource::boundary) r.flags |= Record::kDurationAtBoundary;
  if (c.facts.time_to_first_token_source == LatencySource::boundary) r.flags |= Record::kTtftAtBoundary;
  // Stores at least 1, so a call recorded with attempts 0 reads back as 1.
  r.attempts = c.facts.attempts < 1 ? 1 : c.facts.attempts;
  r.completeness = c.facts.completeness;
  r.basis = c.facts.basis;
  r.request_ms = c.request_ms;
  r.occurred_ns = c.occurred_ns;
  // Interning may allocate and throw; a string left in the table by a failed
  // append is harmless, as nothing refers to it.
  r.provider = strings_.intern(c.provider);
  r.model = strings_.intern(c.model);
  r.virtual_key_id = strings_.intern(c.virtual_key_id);
  r.subject_id = strings_.intern(c.subject_id);
  r.group_id = strings_.intern(c.group_id);
  r.route = strings_.intern(c.route);
  r.session_id = strings_.intern(c.session_id);
  r.outcome =
      strings_.intern(c.facts.outcome ? std::optional<std::string_view>(*c.facts.outcome) : std::nullopt);
  r.upstream_request_id = strings_.intern(c.facts.upstream_request_id
                                              ? std::optional<std::string_view>(*c.facts.upstream_request_id)
                                              : std::nullopt);
  // A new chunk is needed only when size_ sits on a chunk boundary and no chunk exists there yet.
  // After pop_back the old chunk is reused: with size_ = 1024 and two chunks, nothing is
  // allocated.
  if (size_ % kChunk == 0 && size_ / kChunk == chunks_.size()) {
    // Reserving first means push_back cannot throw after the chunk is allocated. If reserve or the
    // allocation throws, chunks_ and size_ are left as they were.
    chunks_.reserve(chunks_.size() + 1);
    chunks_.push_back(std::make_unique_for_overwrite<Record[]>(kChunk));
  }
  // Chunk index and offset: sequence 1500 goes to chunk 1, slot 476.
  chunks_[size_ / kChunk][size_ % kChunk] = r;
  // Returns the index before the increment, so the first event has sequence 0.
  return size_++;
}

void EventLog::pop_back() noexcept {
  if (size_ > 0) --size_; // the chunk stays allocated for the next append
}

std::optional<std::string_view> EventLog::opt(StringTable::Id id) const {
  // kAbsent is what the optional intern overload returns for a missing string.
  if (id == StringTable::kAbsent) return std::nullopt;
  return strings_.at(id);
}

namespace {

std::optional<std::string> owned(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

} // namespace

CallFacts EventLog::facts(const Record& r) const {
  CallFacts f;
  f.completeness = r.completeness;
  f.basis = r.basis;
  f.attempts = r.attempts;
  f.outcome = owned(opt(r.outcome));
  f.upstream_request_id = owned(opt(r.upstream_request_id));
  // Latency sources not marked boundary keep CallFacts' default value.
  if (r.flags & Record::kDurationAtBoundary) f.duration_source = LatencySource::boundary;
  if (r.flags & Record::kTtftAtBoundary) f.time_to_first_token_source = LatencySource::boundary;
  return f;
}

// The sequence number doubles as the request id's sequence part, because records are stored at
// their sequence index.
UsageEvent EventLog::event(std::uint64_t seq) const {
  const Record& r = record(seq);
  return apply(
      r.usage(), facts(r),
      UsageEvent::make(std::string(format_request_id(r.request_ms, seq).view()),
                       std::string(format_rfc3339_utc(r.occurred_ns).view()),
                       std::string(strings_.at(r.provider)), std::string(strings_.at(r.model)),
                       Backend::external)
          .with_attribution(owned(opt(r.virtual_key_id)), owned(opt(r.subject_id)), owned(opt(r.group_id)))
          .with_session(owned(opt(r.session_id)))
          .with_route(owned(opt(r.route))));
}

void EventLog::fold(UsageAggregator& aggregator) const {
  // Interning makes string ids stand for distinct keys, so each id's row slot
  // is looked up once; a key that fell into the overflow row stays there.
  constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
  std::vector<std::size_t> slots(strings_.size() + 1, kUnset); // the last entry: no key
  // Read once, because the dimension is the same for every record in this fold.
  const Dimension dim = aggregator.dimension();
  std::size_t total_slot = kUnset;
  // Visits records in sequence order, so rows are created in order of each key's first appearance.
  for (std::uint64_t i = 0; i < size_; ++i) {
    const Record& r = record(i);
    ParsedUsage u = r.usage();
    AggregateInput in{
        u.tokens_in,        u.tokens_out,        u.cache_creation_tokens, u.cache_read_tokens,
        u.reasoning_tokens, r.billable_tokens(), u.duration_ms,           u.time_to_first_token_ms};
    if (dim.kind == Dimension::total) {
      // The total row is looked up on the first record only and then reused.
      if (total_slot == kUnset) total_slot = aggregator.slot(TOTAL_KEY);
      aggregator.add_to(total_slot, in);
      continue;
    }
    StringTable::Id id = StringTable::kAbsent;
    switch (dim.kind) {
    case Dimension::subject:
      id = r.subject_id;
      break;
    case Dimension::group:
      id = r.group_id;
      break;
    case Dimension::provider:
      id = r.provider;
      break;
    case Dimension::model:
      id = r.model;
      break;
    case Dimension::key:
      id = r.virtual_key_id;
      break;
    case Dimension::session:
      id = r.session_id;
      break;
    case Dimension::run: // the gateway's events carry no run id
    case Dimension::total:
      break;
    }
    // An absent id maps to the extra last entry, so every event without the attribute shares one
    // "(none)" lookup. Every stored id is below strings_.size(), so indexing stays in range.
    std::size_t& slot = slots[id == StringTable::kAbsent ? strings_.size() : id];
    // opt turns kAbsent into nullopt, which the aggregator files under its no-key row.
    if (slot == kUnset) slot = aggregator.slot(opt(id));
    aggregator.add_to(slot, in);
  }
}

EventLog::View EventLog::view() const {
  View v;
  v.chunks_.reserve(chunks_.size());
  for (const auto& c : chunks_)
    v.chunks_.push_back(c.get());
  v.strings_.reserve(strings_.size());
  for (std::size_t i = 0; i < strings_.size(); ++i)
    v.strings_.push_back(strings_.at(static_cast<StringTable::Id>(i)));
  // Fixes the visible count, so records appended after this call stay outside the View.
  v.size_ = size_;
  return v;
}

} // namespace korvel
