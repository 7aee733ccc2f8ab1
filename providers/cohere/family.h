// family: Cohere's v2 chat API. Calls go to "{base}/v2/chat" with a bearer
// credential (always sent, even when the key is empty) and the stream
// switch written into the body.
#pragma once

#include "providers/family/family.h"

namespace korvel {

const Family& cohere_family() noexcept;

} // namespace korvel
