// sink_health: whether a gateway's sink file is being written, told to the
// host once per change. Metering never fails on its sink: a line that cannot
// be written is skipped and the event stays in memory. Only the first
// failure of a run is reported (with its errno), and the first success after
// it (with the lines lost meanwhile), so a sink that stays broken does not
// flood the host's log.
#pragma once

#include <cstdint>
#include <string>

namespace korvel {

// What one write changed about the sink's health. Reported after the lock
// that serialises the writes is released: a logging handler may call back
// into the gateway.
struct SinkNews {
  int error = 0;          // the first failure of a run: its errno
  std::uint64_t lost = 0; // a run of failures ended: the lines it lost
  bool failing = false, recovered = false;

  // To the "korvel.sink" diagnostics target, naming the sink's path.
  void report(const std::string& path) const noexcept;
};

// Not synchronised: the owner serialises the writes and what they report.
class SinkHealth {
public:
  // The outcome of one line's write: 0, or the errno of its failure.
  SinkNews after_write(int error) noexcept;

private:
  bool failing_ = false;   // the last write failed
  std::uint64_t lost_ = 0; // lines lost since the first failure of that run
};

} // namespace korvel
