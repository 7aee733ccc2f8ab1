// stream_decoder: the events of a Gemini streamGenerateContent stream
// (server-sent events, each a whole GenerateContentResponse).
#pragma once

#include "providers/typed/chat_provider.h"

#include <string>

namespace korvel {

// Every function call arrives whole in one event: it becomes a start, one
// arguments delta and an end at once, indexed by its part's position within
// its own event. Usage comes only from the transport's sniffed usage: a
// partial usage event whenever the running usage changes, one final usage
// event at the end. The finish reason of the latest event that carried one
// is held back and emitted once, after the input has ended.
//
// The stream ends after the input ends, after passing on a transport error,
// with a Transport error once an unfinished line exceeds 8 MiB, or with a
// Transport error carrying the message of an error Gemini reports inside
// the stream (no finish follows any of these). Dropping it drops the chunk
// stream.
EventStream decode_gemini_stream(ProviderStream chunks, std::string model);

} // namespace korvel
