/*
 * Keeps the installed sink in an atomic, so set_sink and emit may run on different threads without
 * a lock.
 */
#include "core/diag.h"

#include <atomic>

namespace korvel::diag {

namespace {
std::atomic<Sink> g_sink{nullptr};
}

void set_sink(Sink sink) noexcept { g_sink.store(sink, std::memory_order_release); }

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
  if (Sink sink = g_sink.load(std::memory_order_acquire)) sink(level, target, message, fields);
}

} // namespace korvel::diag
