// An observed logical call for tests: the shared attempt context, the
// receiving end of its record channel, and the root context to put on a
// request. Records are read without waiting.
#pragma once

#include "providers/transport/attempt.h"

#include <cstddef>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

namespace korvel::testing {

// Call id bytes 00 01 ... 0f.
inline CallId counting_id() {
  CallId id;
  for (std::uint8_t i = 0; i < 16; ++i)
    id[i] = i;
  return id;
}

struct Observed {
  std::shared_ptr<SharedAttemptContext> shared;
  Receiver<AttemptObservation> rx;
  AttemptContext context;

  explicit Observed(std::size_t capacity = 64) : Observed(make_channel<AttemptObservation>(capacity)) {}

  // Every record queued so far.
  std::vector<AttemptObservation> records() {
    std::vector<AttemptObservation> out;
    for (;;) {
      auto p = rx.try_receive();
      if (p.state != Receiver<AttemptObservation>::Polled::State::item) return out;
      out.push_back(std::move(*p.item));
    }
  }

private:
  explicit Observed(std::pair<Sender<AttemptObservation>, Receiver<AttemptObservation>> ch)
      : shared(std::make_shared<SharedAttemptContext>(std::move(ch.first), "call-label", counting_id())),
        rx(std::move(ch.second)), context(shared) {}
};

inline const AttemptFinished& finished(const AttemptObservation& o) {
  return std::get<AttemptFinished>(o.phase);
}

} // namespace korvel::testing
