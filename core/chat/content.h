// content: what a message carries — plain text or a list of typed parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel {

// One typed piece of message content; tagged by `type` in JSON.
struct ContentPart {
  // The first alternative has no member initializers: the variant must see it
  // default-constructible while the enclosing type is still incomplete.
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  // `image_url` holds the URL text itself; a data URL carries the image inline.
  struct ImageUrl {
    std::string image_url{};
    std::optional<std::string> detail{};
    bool operator==(const ImageUrl&) const = default;
  };
  struct InputAudio {
    std::string data{};
    std::string format{};
    bool operator==(const InputAudio&) const = default;
  };
  struct File {
    std::optional<std::string> file_id{};
    std::optional<std::string> file_data{};
    std::optional<std::string> filename{};
    bool operator==(const File&) const = default;
  };

  std::variant<Text, ImageUrl, InputAudio, File> value;

  // The `type` tag of the held variant ("text", "image_url", ...).
  std::string_view type() const noexcept;

  bool operator==(const ContentPart&) const = default;
};

// Untagged in JSON: a string (Text) or an array of parts (Parts).
struct MessageContent {
  using Text = std::string;
  using Parts = std::vector<ContentPart>;

  std::variant<Text, Parts> value{};

  bool is_text() const noexcept { return value.index() == 0; }

  bool operator==(const MessageContent&) const = default;
};

} // namespace korvel
