// stream_pump: the producing side of a Python stream iterator. It decodes a
// typed stream's events, serializes each to JSON text and sends it into the
// bounded channel the iterator reads (at most 64 items).
//
// Two threads may produce, one at a time, under one lock:
// - the pump task, on the runtime, opens the stream and does every wait:
//   for the answer's head, for bytes (with the idle timeout), for the end;
// - the consumer, once it has emptied the channel, decodes there and then
//   whatever can be had without waiting (help()), on its own thread.
// So a consumer that reads slower than the network arrives costs no thread
// hand-off per event: when the channel is full the pump task parks, and it
// is woken (want()) only when the consumer finds nothing left to decode
// without waiting. Whoever produces, the items keep their order: the lock
// covers decoding an event and sending it.
//
// A metered stream records its usage event when it ends — before the end
// reaches the channel, so the sink line is written before the iterator
// ends — or, when the pump task goes first, as a dropped stream.
#pragma once

#include "gateway/meter_target.h"
#include "providers/handles/provider_handle.h"
#include "providers/runtime/channel.h"
#include "providers/runtime/spin_mutex.h"
#include "providers/typed/call_meter.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel::py {

// One channel item: an event's JSON text or an error's text.
struct StreamText {
  bool error = false;
  std::string text;
};

// Event texts are written by the producer and read on the consumer's thread.
// Freed there, every one would go back to the producing thread's malloc
// arena under that arena's lock, which the producer takes for its own
// allocations at the same moment; instead spent texts come back, a batch at
// a time, and the next events are written into them.
class TextBuffers {
public:
  // The producer's side (one producer at a time): a buffer for the next text.
  std::string take();
  // The consumer's side (one consumer at a time): a text that has been read.
  void give(std::string spent);

private:
  SpinMutex mu_;
  std::vector<std::string> returned_; // under mu_
  std::vector<std::string> mine_;     // the producer's
  std::vector<std::string> spent_;    // the consumer's
};

// Records a metered stream's usage exactly once: when it fails or ends, or,
// if it goes first, as a dropped stream. Without a target it records nothing.
class StreamMeter {
public:
  StreamMeter(std::optional<MeterTarget> target, const ChatRequestV1& request);
  ~StreamMeter() { dropped(); }
  StreamMeter(const StreamMeter&) = delete;
  StreamMeter& operator=(const StreamMeter&) = delete;

  void observe(const ChatStreamEventV1& event) {
    if (meter_) meter_->observe(event);
  }
  void open_failed(const ProviderError& error);
  void failed(const ProviderError& error);
  void ended();
  void dropped();

private:
  void record(const CallUsage& usage) noexcept;

  std::optional<MeterTarget> target_;
  std::optional<CallMeter> meter_; // reset once recorded
};

class StreamPump : public std::enable_shared_from_this<StreamPump> {
public:
  StreamPump(Sender<StreamText> tx, std::optional<MeterTarget> meter, const ChatRequestV1& request,
             std::string provider_name);
  StreamPump(const StreamPump&) = delete;
  StreamPump& operator=(const StreamPump&) = delete;

  // Starts the pump task: the upstream request starts now. Cancelling it
  // aborts the upstream transfer.
  CallCancel start(ProviderHandle handle, ChatRequestV1 request, HeaderMap headers);

  // The consumer's side, when it has emptied the channel: decodes into the
  // channel what has arrived. Does nothing while the pump task is producing
  // or waiting: it never waits for the lock, so a thread holding the GIL
  // never waits for a thread that may be waiting for the GIL.
  void help();
  // The consumer is about to wait: the pump task reads on if it was parked.
  void want() const;
  // A text the consumer has read, kept for the next events.
  void give_back(std::string spent) { texts_.give(std::move(spent)); }

private:
  enum class Fill { full, wait, over };

  static Task<void> run(std::shared_ptr<StreamPump> self, ProviderHandle handle, ChatRequestV1 request,
                        HeaderMap headers);
  // Decodes what can be had without waiting into the channel (mu_ held).
  Fill fill();
  // Sends one item; false once the stream is over (mu_ held).
  bool deliver(ChatStreamItem item);
  // Ends the channel after the items sent; a meter not yet recorded records
  // a dropped stream (mu_ held).
  void finish();

  SpinMutex mu_;
  // Under mu_:
  ChatEventStream* events_ = nullptr; // the open stream, unless the pump task is waiting on it
  bool over_ = false;
  StreamMeter meter_;
  Sender<StreamText> tx_;
  std::string name_;
  TextBuffers texts_; // its producer's side under mu_

  // Rung by a consumer about to wait; one pending ring is enough.
  Sender<bool> bell_;
  Receiver<bool> bell_rx_; // the pump task's
};

} // namespace korvel::py
