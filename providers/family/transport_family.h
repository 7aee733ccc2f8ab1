// transport_family: which family transport a provider handle is built on.
// The values double as the raw forwarder's one-byte family kind.
#pragma once

#include <cstdint>

namespace korvel {

enum class TransportFamily : std::uint8_t {
  OpenAiCompat = 0,
  OpenAiResponses = 1,
  Anthropic = 2,
  Cohere = 3,
  Gemini = 4,
  Ollama = 5,
};

} // namespace korvel
