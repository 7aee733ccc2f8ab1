/*
 * Maps a content part's held alternative to its JSON `type` tag.
 */
#include "core/chat/content.h"

#include <iterator>

namespace korvel {

std::string_view ContentPart::type() const noexcept {
  // Must list the tags in the variant's order; the assert checks only the count.
  static constexpr std::string_view kTags[] = {"text", "image_url", "input_audio", "file"};
  static_assert(std::size(kTags) == std::variant_size_v<decltype(value)>);
  return kTags[value.index()];
}

} // namespace korvel
