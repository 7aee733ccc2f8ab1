// stream_decoder: the events of a Cohere v2 chat stream (server-sent events
// whose JSON payloads name their kind in "type").
#pragma once

#include "providers/typed/chat_provider.h"

#include <string>

namespace korvel {

// "message-start" opens the response once; "content-delta" gives text;
// "tool-call-start", "-delta" and "-end" give one tool call each by index;
// "message-end" gives the finish. Usage comes once, from the transport's
// sniffed usage on the final chunk. An "error" event, or any event holding
// an "error", ends the stream with a Transport error carrying its message:
// a failed generation never reads as a finished one. The stream also ends
// after the chunks end, after passing on a transport error, or once an
// unfinished line exceeds 8 MiB. Calls still open at the end stay open.
// Dropping it drops the chunk stream.
EventStream decode_cohere_stream(ProviderStream chunks, std::string model);

} // namespace korvel
