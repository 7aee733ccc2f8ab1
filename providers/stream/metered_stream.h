// metered_stream: a provider's streamed body passed on byte for byte, with
// the family's sniffer watching the lines go by for token usage. Framing
// never fails this stream: an unfinished line past the limit is discarded.
#pragma once

#include "providers/http/http_client.h"
#include "providers/stream/usage_sniffer.h"
#include "providers/transport/provider.h"

namespace korvel {

// One chunk per body frame (its exact bytes, with the usage seen so far),
// then one empty final chunk carrying the stream's usage; or a Transport
// error item when reading the body fails, after which nothing follows.
ProviderStream metered_passthrough(HttpStream body, UsageSniffer sniffer);

} // namespace korvel
