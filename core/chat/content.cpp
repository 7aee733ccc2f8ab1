#include "core/chat/content.h"

namespace korvel {

std::string_view ContentPart::type() const noexcept {
  static constexpr std::string_view kTags[] = {"text", "image_url", "input_audio", "file"};
  return kTags[value.index()];
}

}  // namespace korvel
