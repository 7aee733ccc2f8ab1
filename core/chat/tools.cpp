/*
 * Maps each tool-choice mode to its JSON string; a value outside the enum yields "auto".
 */
#include "core/chat/tools.h"

namespace korvel {

std::string_view to_string(ToolChoiceMode v) {
  switch (v) {
  case ToolChoiceMode::none:
    return "none";
  case ToolChoiceMode::auto_:
    return "auto";
  case ToolChoiceMode::required:
    return "required";
  }
  return "auto";
}

} // namespace korvel
