// diag: the structured diagnostics facade (level, target, message, named
// fields). The core only reports; whoever embeds it installs a sink. With no
// sink installed, reports go nowhere: diagnostics never change results.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <variant>

namespace korvel::diag {

enum class Level { error, warn, info, debug };

struct Field {
  std::string_view name;
  std::variant<std::string_view, std::uint64_t, std::int64_t, double, bool> value;
};

using Sink = void (*)(Level, std::string_view target, std::string_view message,
                      std::initializer_list<Field> fields);

// Installs the process-wide sink (nullptr removes it). Thread-safe; reports
// may come from any thread, so a sink must be too.
void set_sink(Sink sink) noexcept;

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {}) noexcept;

inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) noexcept {
  emit(Level::warn, target, message, fields);
}

} // namespace korvel::diag
