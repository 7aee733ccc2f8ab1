// stream_decoder: the events of a Responses server-sent-event stream.
#pragma once

#include "providers/typed/chat_provider.h"

#include <string>

namespace korvel {

// Every terminal event ("response.completed", "response.incomplete",
// "response.failed") gives the usage it carries (outcome by event type),
// ends the open tool calls and finishes; a stream that ends without one
// finishes with reason unknown. An "error" event ends the stream with a
// Transport error, as do a transport error and an unfinished line over
// 8 MiB. Dropping it drops the chunk stream.
EventStream decode_responses_stream(ProviderStream chunks, std::string model);

} // namespace korvel
