// stream_decoder: the events of a Chat Completions server-sent-event stream.
#pragma once

#include "providers/typed/chat_provider.h"

#include <string>

namespace korvel {

// The stream ends after the chunks end, after passing on a transport error,
// with a Transport error once an unfinished line exceeds 8 MiB, or with a
// Transport error carrying the message of an event holding an "error"
// object (the server's report of a failure mid-stream). It never
// invents a finish of its own: a stream cut short leaves its tool calls
// open. Dropping it drops the chunk stream.
EventStream decode_openai_stream(ProviderStream chunks, std::string model);

} // namespace korvel
