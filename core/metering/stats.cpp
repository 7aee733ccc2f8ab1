/*
 * Turns usage events into per-key aggregate rows and serialises them as JSON. Dimension::parse
 * maps a user-supplied word to a Kind, and key_of picks the matching attribute of an event.
 * UsageAggregator maps each key to a row index through index_, creating rows up to cap_ and
 * sending later new keys to one overflow row. add_to saturates the token sums and collects latency
 * samples per row. rows() turns the samples into nearest-rank summaries and sorts, and
 * append_json/to_json write the result.
 */
#include "core/metering/stats.h"

#include "core/json/json_doc.h"
#include "core/json/json_write.h"
#include "core/saturating.h"

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

// Length of the Unicode White_Space character that starts (or, with
// `at_end`, ends) `s`, or 0. Dimension names come from people and shells.
std::size_t white_space_at(std::string_view s, bool at_end) {
  static constexpr std::string_view kWide[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80",
                                               "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
                                               "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
                                               "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                               "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  // An empty view has nothing to strip, and this check also keeps front()/back() from being called
  // on it.
  if (s.empty()) return 0;
  char c = at_end ? s.back() : s.front();
  // Single-byte case: space and the ASCII control range tab through carriage return count as one
  // byte.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : kWide) {
    // Returns the whole multi-byte sequence length so trim never leaves half a character behind.
    if (at_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  // Loops because whitespace may repeat, and stops when white_space_at returns 0.
  while (std::size_t n = white_space_at(s, false))
    s.remove_prefix(n);
  while (std::size_t n = white_space_at(s, true))
    s.remove_suffix(n);
  return s;
}

std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Nearest rank: index ceil(p * n) - 1, floored at 0 and capped at n - 1.
std::uint64_t nearest_rank(const std::vector<std::uint64_t>& sorted, double p) {
  double rank = std::ceil(p * static_cast<double>(sorted.size()));
  std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  // Expects sorted and non-empty, which from_samples guarantees. Example: n = 10 and p = 0.95
  // gives ceil(9.5) = 10, so index 9; n = 3 and p = 0.5 gives ceil(1.5) = 2, so index 1.
  return sorted[std::min(index, sorted.size() - 1)];
}

} // namespace

std::optional<Dimension> Dimension::parse(std::string_view text) {
  // Copied into a string because the case folding below writes into it. Only ASCII letters change,
  // and other bytes pass through.
  std::string word(trim(text));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, Kind> kNames[] = {
      {"subject", subject}, {"user", subject}, {"group", group},     {"provider", provider},
      {"model", model},     {"key", key},      {"virtual_key", key}, {"session", session},
      {"run", run},         {"total", total}};
  for (auto [name, kind] : kNames) {
    // Aliases map to the same Kind, so "USER " and "subject" both parse to subject.
    if (word == name) return Dimension{kind};
  }
  return std::nullopt;
}

std::optional<std::string_view> Dimension::key_of(const UsageEvent& e) const {
  switch (kind) {
  case subject:
    return opt_view(e.subject_id);
  case group:
    return opt_view(e.group_id);
  case provider:
    // Provider and model are plain strings on the event, so these two dimensions always yield a
    // key.
    return std::string_view(e.provider);
  case model:
    return std::string_view(e.model);
  case key:
    return opt_view(e.virtual_key_id);
  case session:
    return opt_view(e.session_id);
  case run:
    return opt_view(e.run_id);
  case total:
    return TOTAL_KEY;
  }
  // Reached only if kind holds a value outside the enumerators.
  return std::nullopt;
}

std::optional<LatencySummary> LatencySummary::from_samples(std::vector<std::uint64_t> durations,
                                                           std::vector<std::uint64_t> ttfts) {
  if (durations.empty()) return std::nullopt;
  // The vectors are taken by value, so sorting here leaves the caller's samples untouched. rows()
  // relies on this to stay const.
  std::sort(durations.begin(), durations.end());
  LatencySummary s;
  s.samples = durations.size();
  s.p50_ms = nearest_rank(durations, 0.5);
  s.p95_ms = nearest_rank(durations, 0.95);
  // When there are durations but no first-token times, ttft_p50_ms stays empty while p50 and p95
  // are set.
  if (!ttfts.empty()) {
    std::sort(ttfts.begin(), ttfts.end());
    s.ttft_p50_ms = nearest_rank(ttfts, 0.5);
  }
  return s;
}

AggregateInput AggregateInput::of(const UsageEvent& e) noexcept {
  return {e.tokens_in,
          e.tokens_out,
          e.cache_creation_tokens,
          e.cache_read_tokens,
          e.reasoning_tokens.value_or(0),
          e.billable_tokens(),
          e.duration_ms,
          e.time_to_first_token_ms};
}

std::size_t UsageAggregator::slot(std::optional<std::string_view> key) {
  // A missing key becomes the NONE_KEY row, which then counts toward the cap like any other key.
  std::string_view k = key.value_or(NONE_KEY);
  // Keys already seen keep their own row even after the cap is reached. With cap 2, "a" and "b"
  // get rows 0 and 1, and "c" and "d" both go to row 2, while later "a" events still go to row 0.
  if (auto it = index_.find(k); it != index_.end()) return it->second;
  if (rows_.size() < cap_) return create(k);
  // Past the cap, new keys share one row; it is created even though the cap
  // is reached, so a full aggregator holds at most cap + 1 rows.
  if (auto it = index_.find(OVERFLOW_KEY); it != index_.end()) return it->second;
  return create(OVERFLOW_KEY);
}

std::size_t UsageAggregator::create(std::string_view key) {
  Row row;
  // The row and index_ each keep their own copy of the key, so the caller's view need not outlive
  // the call.
  row.sums.key = key;
  rows_.push_back(std::move(row));
  index_.emplace(std::string(key), rows_.size() - 1);
  // Rows are only appended, never removed or reordered, which is why a slot index stays valid.
  return rows_.size() - 1;
}

void UsageAggregator::add_to(std::size_t slot, const AggregateInput& in) {
  Row& row = rows_[slot];
  UsageAggregateV1& s = row.sums;
  // Each add_to counts as one call, whatever the token counts.
  s.calls = sat_add(s.calls, 1);
  s.tokens_in = sat_add(s.tokens_in, in.tokens_in);
  s.tokens_out = sat_add(s.tokens_out, in.tokens_out);
  s.cache_creation_tokens = sat_add(s.cache_creation_tokens, in.cache_creation_tokens);
  s.cache_read_tokens = sat_add(s.cache_read_tokens, in.cache_read_tokens);
  s.reasoning_tokens = sat_add(s.reasoning_tokens, in.reasoning_tokens);
  s.billable_tokens = sat_add(s.billable_tokens, in.billable_tokens);
  // Only events that report a duration contribute samples, so calls without timings do not drag
  // the percentiles toward zero.
  if (in.duration_ms) row.durations.push_back(*in.duration_ms);
  if (in.time_to_first_token_ms) row.ttfts.push_back(*in.time_to_first_token_ms);
}

std::vector<UsageAggregateV1> UsageAggregator::rows() const {
  std::vector<UsageAggregateV1> out;
  out.reserve(rows_.size());
  for (const Row& row : rows_) {
    out.push_back(row.sums);
    // from_samples gets copies of the row's vectors, so the stored samples stay in arrival order.
    out.back().latency = LatencySummary::from_samples(row.durations, row.ttfts);
  }
  // Each key has only one row, because create runs once per key, so the order is total and repeat
  // calls give the same sequence.
  std::sort(out.begin(), out.end(), [](const UsageAggregateV1& a, const UsageAggregateV1& b) {
    if (a.billable_tokens != b.billable_tokens) return a.billable_tokens > b.billable_tokens;
    return a.key < b.key; // std::string compares bytes as unsigned char
  });
  return out;
}

void append_json(std::string& out, const std::vector<UsageAggregateV1>& rows) {
  // Appends to out without clearing it, so the array can be placed inside a larger document.
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const UsageAggregateV1& r = rows[i];
    if (i) out += ',';
    out += "{\"key\":";
    json::append_quoted(out, r.key);
    json::append_count(out, "calls", r.calls);
    json::append_count(out, "tokens_in", r.tokens_in);
    json::append_count(out, "tokens_out", r.tokens_out);
    json::append_count(out, "cache_creation_tokens", r.cache_creation_tokens);
    json::append_count(out, "cache_read_tokens", r.cache_read_tokens);
    json::append_count(out, "reasoning_tokens", r.reasoning_tokens);
    json::append_count(out, "billable_tokens", r.billable_tokens);
    if (r.latency) {
      out += ",\"latency\":{\"samples\":";
      json::append_u64(out, r.latency->samples);
      json::append_count(out, "p50_ms", r.latency->p50_ms);
      json::append_count(out, "p95_ms", r.latency->p95_ms);
      if (r.latency->ttft_p50_ms) json::append_count(out, "ttft_p50_ms", *r.latency->ttft_p50_ms);
      out += '}';
    }
    out += '}';
  }
  out += ']';
}

std::string to_json(const std::vector<UsageAggregateV1>& rows) {
  std::string out;
  // Only a capacity hint; the string still grows if rows need more.
  out.reserve(128 + rows.size() * 192);
  append_json(out, rows);
  return out;
}

} // namespace korvel
