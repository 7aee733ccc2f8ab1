/*
 * Gives a chat message its role tag by indexing a name table with the variant's active
 * alternative.
 */
#include "core/chat/message.h"

#include <iterator>

namespace korvel {

std::string_view ChatMessageV1::role() const noexcept {
  static constexpr std::string_view kRoles[] = {"developer", "system", "user",
                                                "assistant", "tool",   "function"};
  // The table must list the names in the variant's alternative order; this assertion catches a
  // length mismatch.
  static_assert(std::size(kRoles) == std::variant_size_v<decltype(value)>);
  return kRoles[value.index()];
}

} // namespace korvel
