// registry: the provider families this build knows, in one list. Adding a
// family is its folder plus one line in registry.cpp; the runtime factory,
// the catalog, the binding and the fuzz targets find it here.
#pragma once

#include "providers/family/family.h"

#include <span>
#include <string_view>

namespace korvel {

// Every family, in a fixed order (Chat Completions, Responses, Anthropic,
// Gemini, Cohere, Ollama, then any added later).
std::span<const Family* const> families() noexcept;

// The family of a transport kind; nullptr for a value no family has.
const Family* family_of(TransportFamily kind) noexcept;
// The family of a slug (exact); nullptr when none has it.
const Family* family_named(std::string_view slug) noexcept;

// The family of a `_family_provider` word, with the options the word implies.
struct FamilyWord {
  const Family* family = nullptr;
  ConfigWord word;
};
FamilyWord family_for_word(std::string_view word) noexcept;

} // namespace korvel
