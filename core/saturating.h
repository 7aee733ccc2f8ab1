// saturating: token arithmetic that sticks at 2^64 - 1 instead of wrapping.
// Counts handed in from outside are unbounded, and a wrapped sum would turn a
// huge spend or aggregate into a small one.
#pragma once

#include <cstdint>
#include <limits>

namespace korvel {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = a + b;
  return sum < a ? kU64Max : sum;
}

} // namespace korvel
