// hiredis_library: the hiredis client library, loaded with dlopen on first
// use. A process that never asks for a shared ledger never loads it, so the
// module imports on machines without libhiredis.
#pragma once

#include "core/result.h"

#include <hiredis/hiredis.h>
#include <string>

namespace korvel::ledger {

// The functions we call, typed from the header we were built against; the
// library loaded is the one with that header's soname, so the structs agree.
struct Hiredis {
  decltype(&::redisConnectWithTimeout) connect_with_timeout;
  decltype(&::redisSetTimeout) set_timeout;
  decltype(&::redisCommandArgv) command_argv;
  decltype(&::redisAppendCommandArgv) append_command_argv;
  decltype(&::redisGetReply) get_reply;
  decltype(&::freeReplyObject) free_reply;
  decltype(&::redisFree) free_context;
};

// Loads the library once per process; later calls return the same table.
// Thread-safe. The error names the library and the loader's reason.
Result<const Hiredis*, std::string> hiredis();

} // namespace korvel::ledger
