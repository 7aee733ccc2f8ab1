// stream_decoder: the events of a Messages server-sent-event stream.
#pragma once

#include "providers/typed/chat_provider.h"

#include <string>

namespace korvel {

// Content events come from the stream's lines; usage comes from the
// transport's running usage on each chunk: a partial usage event (no
// outcome) whenever the running totals change, and once the input is over
// one final usage event with outcome "success". An error the stream itself
// reports (an "error" event, or any event holding an "error" object) ends
// it with a Transport error carrying that error's message, and no final
// usage. The stream also ends after a transport error (passed on) or once an
// unfinished line exceeds 8 MiB. It never invents a finish or a tool-call
// end of its own. Dropping it drops the chunk stream.
EventStream decode_anthropic_stream(ProviderStream chunks, std::string model);

} // namespace korvel
