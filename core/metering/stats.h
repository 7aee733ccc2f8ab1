// stats: folding usage events into aggregate rows per attribution dimension
// (subject, group, provider, model, virtual key, session, run or a single
// total), with exact token sums and nearest-rank latency summaries.
//
// The fold is bounded: past `cap` distinct keys every new key lands in one
// "(overflow)" row, so a process metering unbounded sessions keeps at most
// cap + 1 rows and loses per-key detail, never the sums. Sums saturate at
// 2^64 - 1. An aggregator is a plain single-threaded value.
#pragma once

#include "core/metering/event.h"
#include "core/string_hash.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvel {

inline constexpr std::string_view TOTAL_KEY = "total";
inline constexpr std::string_view NONE_KEY = "(none)";
inline constexpr std::string_view OVERFLOW_KEY = "(overflow)";

struct Dimension {
  enum Kind : std::uint8_t { subject, group, provider, model, key, session, run, total };
  Kind kind;

  // Trims surrounding whitespace, folds ASCII upper case, then matches one of
  // subject/user, group, provider, model, key/virtual_key, session, run, total.
  static std::optional<Dimension> parse(std::string_view text);

  // The event's row key for this dimension; "total" for total, nothing when
  // the event lacks the attribute.
  std::optional<std::string_view> key_of(const UsageEvent& event) const;

  bool operator==(const Dimension&) const = default;
};

struct LatencySummary {
  std::uint64_t samples = 0;
  std::uint64_t p50_ms = 0;
  std::uint64_t p95_ms = 0;
  std::optional<std::uint64_t> ttft_p50_ms;

  // Nearest-rank percentiles (index ceil(p * n) - 1, no interpolation) of the
  // durations; nothing when there are none, whatever the first-token times.
  static std::optional<LatencySummary> from_samples(std::vector<std::uint64_t> durations,
                                                    std::vector<std::uint64_t> ttfts);

  bool operator==(const LatencySummary&) const = default;
};

struct UsageAggregateV1 {
  std::string key;
  std::uint64_t calls = 0;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::uint64_t billable_tokens = 0; // sum of each event's billable tokens
  std::optional<LatencySummary> latency;

  bool operator==(const UsageAggregateV1&) const = default;
};

// What one event adds to its row. Lets callers that keep events in another
// form (the gateway's compact log) feed the same fold.
struct AggregateInput {
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::uint64_t billable_tokens = 0;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> time_to_first_token_ms;

  static AggregateInput of(const UsageEvent& event) noexcept;
};

class UsageAggregator {
public:
  static constexpr std::size_t kDefaultCap = 1024;

  explicit UsageAggregator(Dimension dimension, std::size_t cap = kDefaultCap)
      : dimension_(dimension), cap_(cap) {}

  Dimension dimension() const noexcept { return dimension_; }

  void add(const UsageEvent& event) { add(dimension_.key_of(event), AggregateInput::of(event)); }
  void add(std::optional<std::string_view> key, const AggregateInput& input) { add_to(slot(key), input); }

  // The row an event with this key lands in ("(none)" for no key), created
  // if needed. A slot stays valid for the aggregator's life, so a caller may
  // remember it per key and use add_to() directly.
  std::size_t slot(std::optional<std::string_view> key);
  void add_to(std::size_t slot, const AggregateInput& input);

  // The rows with their latency summaries, by billable_tokens descending,
  // then key ascending (bytewise).
  std::vector<UsageAggregateV1> rows() const;

private:
  struct Row {
    UsageAggregateV1 sums;
    std::vector<std::uint64_t> durations;
    std::vector<std::uint64_t> ttfts;
  };

  std::size_t create(std::string_view key);

  Dimension dimension_;
  std::size_t cap_;
  std::vector<Row> rows_;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> index_;
};

// The compact JSON array of rows: keys in field order, `latency` left out
// when absent and `ttft_p50_ms` inside it likewise; "[]" when empty.
void append_json(std::string& out, const std::vector<UsageAggregateV1>& rows);
std::string to_json(const std::vector<UsageAggregateV1>& rows);

} // namespace korvel
