// family: a local Ollama server's chat API ("{base}/api/chat"). Its streams
// are newline-delimited JSON, one document a line, whose usage the Ollama
// sniffer reads from the final line's counts. A local server needs no
// credential: the handle's key is not handed to the transport; a key set on
// the transport itself goes out as a bearer token (even an empty one), for
// an Ollama behind an authenticating proxy.
#pragma once

#include "providers/family/family.h"

namespace korvel {

const Family& ollama_family() noexcept;

} // namespace korvel
