/*
 * Opens the hiredis shared library at run time and fills one static table with a function pointer
 * for each hiredis call the ledger makes. The first call to hiredis() does the loading, and its
 * outcome, the table or the error, is kept for the rest of the process.
 */
#include "ledger/hiredis_library.h"

#include <dlfcn.h>

namespace korvel::ledger {

namespace {

#ifndef KORVEL_HIREDIS_SONAME
// A build can name another soname by defining this macro.
#define KORVEL_HIREDIS_SONAME "libhiredis.so"
#endif

// Casts dlsym's result to the exact pointer type of the table field. On a missing symbol it writes
// the error and returns false, so the || chain in load stops at the first miss.
template <class F> bool bind_symbol(void* lib, const char* name, F& out, std::string& error) {
  void* sym = dlsym(lib, name);
  if (!sym) {
    error = std::string(KORVEL_HIREDIS_SONAME ": missing symbol ") + name;
    return false;
  }
  out = reinterpret_cast<F>(sym);
  return true;
}

Result<const Hiredis*, std::string> load() {
  // Never unloaded: contexts may outlive any one owner until process exit.
  void* lib = dlopen(KORVEL_HIREDIS_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    return unexpected("cannot load " KORVEL_HIREDIS_SONAME " (install libhiredis): " +
                      std::string(why ? why : "unknown error"));
  }
  // The table is static so the pointer returned to callers stays valid after load returns.
  static Hiredis table{};
  std::string error;
  if (!bind_symbol(lib, "redisConnectWithTimeout", table.connect_with_timeout, error) ||
      !bind_symbol(lib, "redisSetTimeout", table.set_timeout, error) ||
      !bind_symbol(lib, "redisCommandArgv", table.command_argv, error) ||
      !bind_symbol(lib, "redisAppendCommandArgv", table.append_command_argv, error) ||
      !bind_symbol(lib, "redisGetReply", table.get_reply, error) ||
      !bind_symbol(lib, "freeReplyObject", table.free_reply, error) ||
      !bind_symbol(lib, "redisFree", table.free_context, error))
    return unexpected(std::move(error));
  return &table;
}

} // namespace

Result<const Hiredis*, std::string> hiredis() {
  // A function-local static is initialised once, even with concurrent callers, so a failed load is
  // cached and never tried again.
  static const Result<const Hiredis*, std::string> loaded = load();
  return loaded;
}

} // namespace korvel::ledger
