/*
 * Maps the active alternative of a ChatStreamEventV1 to its JSON `event` tag by indexing a string
 * table.
 */
#include "core/chat/stream_event.h"

#include <iterator>

namespace korvel {

std::string_view ChatStreamEventV1::event() const noexcept {
  static constexpr std::string_view kEvents[] = {
      "response_start", "text_delta",      "reasoning_delta",
      "refusal_delta",  "tool_call_start", "tool_call_arguments_delta",
      "tool_call_end",  "usage",           "finish",
      "error",
  };
  // This fails to compile if the alternatives and tags differ in count.
  static_assert(std::size(kEvents) == std::variant_size_v<decltype(value)>);
  return kEvents[value.index()];
}

} // namespace korvel
