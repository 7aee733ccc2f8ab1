// provider: the transport interface every family transport (and the
// resilience decorator around one) implements, and the records that pass
// through it. A transport moves one provider-native JSON body to its
// provider and returns the raw answer; it knows nothing of the chat contract.
//
// Thread-safety: a Provider is shared by many concurrent calls and must be
// safe to use from any thread. Records are plain owned values. A
// ProviderStream belongs to one consumer and may be dropped at any point,
// which cancels the rest of its work.
#pragma once

#include "core/metering/usage.h"
#include "core/result.h"
#include "providers/errors/provider_error.h"
#include "providers/http/header_map.h"
#include "providers/runtime/runtime.h"
#include "providers/transport/attempt.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace korvel {

// Attribution labels of a call; never put on the wire.
struct Attribution {
  std::optional<std::string> virtual_key_id;
  std::optional<std::string> subject_id;
  std::optional<std::string> group_id;
  std::optional<std::string> route;
};

// One call's input. Copying deep-copies every field except the attempt
// context, whose shared state stays shared.
struct ProviderRequest {
  HeaderMap headers; // per-call wire headers
  std::string model;
  std::optional<std::string> affinity_key;
  Attribution attribution;
  nlohmann::json body;
  std::optional<AttemptContext> attempt;

  ProviderRequest with_attempt_context(AttemptContext context) && {
    attempt = std::move(context);
    return std::move(*this);
  }
};

struct ProviderResponse {
  ParsedUsage usage; // all zero when the body carried none
  nlohmann::json body;
  std::uint32_t attempts = 1;
  std::uint16_t status = 200;
};

struct StreamChunk {
  std::optional<ParsedUsage> usage;        // final chunk only, when usage was seen
  std::optional<ParsedUsage> usage_so_far; // every chunk once usage was seen
  std::string bytes;                       // raw body bytes; empty on the final chunk
  std::uint32_t attempts = 1;
  bool done = false;
};

using StreamItem = Result<StreamChunk, ProviderError>;

// An asynchronous sequence of stream items. next() gives the next item, or
// nothing at the end; it is not called again after an error item or the end.
// ready() says next() would not wait for the network (its bytes, or the
// end, have arrived): a deadline need not be raced against it. poll() gives
// the next item only when it has arrived, without waiting, and never the
// end (next() reports that): a stream read faster than the network arrives
// is taken on the reader's own thread, with no suspension.
class ChunkStream {
public:
  virtual ~ChunkStream() = default;
  virtual Task<std::optional<StreamItem>> next() = 0;
  virtual bool ready() const { return false; }
  virtual std::optional<StreamItem> poll() { return std::nullopt; }
};

using ProviderStream = std::unique_ptr<ChunkStream>;

class Provider {
public:
  virtual ~Provider() = default;
  virtual std::string slug() const = 0;
  virtual Task<Result<ProviderResponse, ProviderError>> complete(ProviderRequest request) const = 0;
  virtual Task<Result<ProviderStream, ProviderError>> stream(ProviderRequest request) const = 0;
};

} // namespace korvel
