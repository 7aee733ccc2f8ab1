// event_log: the gateway's append-only list of emitted usage events, kept
// compactly. A long-lived gateway remembers every event it emitted, and the
// strings of an event (provider, model, key, subject, group, route, session)
// repeat across events, so each distinct string is stored once in a table
// and an event is a fixed-size record of string ids, counts and two clock
// readings. The request id and timestamp texts are formatted on the way out.
//
// Every output of the log is the plain UsageEvent the gateway's recording
// step describes: event(i) rebuilds it through UsageEvent::make, the with_*
// setters and apply(), so the plain and compact forms cannot drift apart.
//
// Not synchronised: the owner serialises access. Records and strings never
// move once stored, so a View taken under the owner's lock stays readable
// after the lock is released while later events are appended.
#pragma once

#include "core/metering/event.h"
#include "core/metering/stats.h"
#include "core/metering/usage.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvel {

// A short text formatted into an inline buffer (no allocation).
struct ShortText {
  char data[48];
  std::uint8_t size = 0;
  std::string_view view() const noexcept { return {data, size}; }
};

// "req_{ms}_{sequence}": the gateway's request id.
ShortText format_request_id(std::uint64_t unix_ms, std::uint64_t sequence) noexcept;

// RFC 3339 in UTC with the second's fraction trimmed of trailing zeros (no
// dot when it is zero), e.g. "2025-03-10T01:31:23.1234Z"; empty when the
// year is outside 0000-9999.
ShortText format_rfc3339_utc(std::int64_t unix_ns) noexcept;

// Distinct strings, each stored once; an id is an index into the table.
class StringTable {
public:
  using Id = std::uint32_t;
  static constexpr Id kAbsent = 0xFFFFFFFFu; // an absent optional string

  Id intern(std::string_view s);
  Id intern(std::optional<std::string_view> s) { return s ? intern(*s) : kAbsent; }
  std::string_view at(Id id) const { return strings_[id]; }
  std::size_t size() const noexcept { return strings_.size(); }

private:
  std::deque<std::string> strings_; // a deque never moves its elements
  std::unordered_map<std::string_view, Id> ids_;
};

// What the gateway knows about one metered call when it records it.
struct MeteredCall {
  std::uint64_t request_ms = 0; // clock reading for the request id
  std::int64_t occurred_ns = 0; // completion time, nanoseconds since the epoch
  std::string_view provider;
  std::string_view model;
  std::string_view virtual_key_id;
  std::optional<std::string_view> subject_id;
  std::optional<std::string_view> group_id;
  std::optional<std::string_view> session_id;
  std::optional<std::string_view> route;
  ParsedUsage usage;
  CallFacts facts;
};

class EventLog {
public:
  // One stored event. Its sequence number is its index in the log, since the
  // gateway's sequence advances exactly once per stored event.
  struct Record {
    std::uint64_t tokens_in;
    std::uint64_t tokens_out;
    std::uint64_t cache_creation_tokens;
    std::uint64_t cache_read_tokens;
    std::uint64_t reasoning_tokens;
    std::uint64_t duration_ms;            // meaningful with kHasDuration
    std::uint64_t time_to_first_token_ms; // meaningful with kHasTtft
    std::uint64_t request_ms;
    std::int64_t occurred_ns;
    StringTable::Id provider, model, virtual_key_id, subject_id, group_id, route, session_id;
    StringTable::Id outcome, upstream_request_id;
    std::uint32_t attempts;
    UsageCompleteness completeness;
    UsageBasis basis;
    std::uint8_t flags;

    static constexpr std::uint8_t kHasDuration = 1, kHasTtft = 2, kReasoningKnown = 4, kReasoningIncluded = 8,
                                  kDurationAtBoundary = 16, kTtftAtBoundary = 32;

    ParsedUsage usage() const noexcept;
    std::uint64_t billable_tokens() const noexcept;
  };

  // Read access to the first size() records and their strings, independent
  // of later appends. Valid while the log itself lives.
  class View {
  public:
    std::uint64_t size() const noexcept { return size_; }
    const Record& operator[](std::uint64_t i) const { return chunks_[i / kChunk][i % kChunk]; }
    std::string_view str(StringTable::Id id) const { return strings_[id]; }
    std::size_t string_count() const noexcept { return strings_.size(); }

  private:
    friend class EventLog;
    std::vector<const Record*> chunks_;
    std::vector<std::string_view> strings_;
    std::uint64_t size_ = 0;
  };

  std::uint64_t size() const noexcept { return size_; }

  // Stores the call and returns its sequence number. Strong guarantee: if it
  // throws (allocation), the log holds the same events as before.
  std::uint64_t append(const MeteredCall& call);
  // Removes the last event (undoes an append whose caller then failed).
  void pop_back() noexcept;

  const Record& record(std::uint64_t seq) const { return chunks_[seq / kChunk][seq % kChunk]; }
  // The plain event stored under `seq`.
  UsageEvent event(std::uint64_t seq) const;
  // The call facts stored with a record.
  CallFacts facts(const Record& r) const;
  // Folds every stored event, in order, into `aggregator`.
  void fold(UsageAggregator& aggregator) const;

  View view() const;

private:
  static constexpr std::uint64_t kChunk = 1024;

  std::optional<std::string_view> opt(StringTable::Id id) const;

  StringTable strings_;
  std::vector<std::unique_ptr<Record[]>> chunks_;
  std::uint64_t size_ = 0;
};

} // namespace korvel
