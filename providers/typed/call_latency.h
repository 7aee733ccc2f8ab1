// call_latency: the latencies measured around a typed call, stamped onto
// its usage where the provider reported none: the duration of a response,
// and the duration and time to first token of a stream's usage events.
#pragma once

#include "core/chat/usage_v2.h"
#include "providers/typed/chat_provider.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace korvel {

// Whole milliseconds since `start` on the monotonic clock.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// A usage without a duration gets `elapsed`, measured here ("boundary"); a
// duration without a source came from the provider ("origin").
void reconcile_duration(UsageV2& usage, std::uint64_t elapsed);

// `stream` with its usage events stamped: the duration reconciled at the
// moment the usage event passes, and a missing time to first token taken as
// the time of the first event (errors do not count as one). `keep_alive`,
// when given, lives as long as the returned stream.
EventStream stamp_stream_latency(EventStream stream, std::chrono::steady_clock::time_point start,
                                 std::shared_ptr<const void> keep_alive = nullptr);

} // namespace korvel
