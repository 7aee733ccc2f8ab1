#include "core/chat/message.h"

namespace korvel {

std::string_view ChatMessageV1::role() const noexcept {
  static constexpr std::string_view kRoles[] = {"developer", "system", "user",
                                                "assistant", "tool",   "function"};
  return kRoles[value.index()];
}

}  // namespace korvel
