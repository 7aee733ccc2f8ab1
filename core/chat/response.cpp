/*
 * Gives the lowercase wire name of each finish reason; a value outside the named enumerators falls
 * past the switch and reads as "unknown".
 */
#include "core/chat/response.h"

namespace korvel {

std::string_view to_string(FinishReasonV1 v) {
  switch (v) {
  case FinishReasonV1::stop:
    return "stop";
  case FinishReasonV1::length:
    return "length";
  case FinishReasonV1::tool_calls:
    return "tool_calls";
  case FinishReasonV1::content_filter:
    return "content_filter";
  case FinishReasonV1::function_call:
    return "function_call";
  case FinishReasonV1::unknown:
    return "unknown";
  }
  return "unknown";
}

} // namespace korvel
