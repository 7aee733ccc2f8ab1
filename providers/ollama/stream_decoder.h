// stream_decoder: the events of an Ollama stream, newline-delimited JSON
// with one document a line.
#pragma once

#include "providers/typed/chat_provider.h"

#include <string>

namespace korvel {

// Each tool call a line carries is started, given its whole arguments and
// ended within that line's events (indexes restart at 0 on every line);
// minted call ids count on across the stream, so no two calls of one
// answer share an id. A line that does not parse is skipped. A line
// reporting an error ({"error": ...}) ends the stream with a Transport
// error carrying its message, after the events decoded before it. The
// stream otherwise ends as the other decoders' do: after the chunks end,
// after passing on a transport error, or once an unfinished line exceeds
// 8 MiB. Dropping it drops the chunk stream.
EventStream decode_ollama_stream(ProviderStream chunks, std::string model);

} // namespace korvel
