/*
 * Keeps the six family descriptions in one fixed list and finds a family in it by transport kind,
 * by slug or by a config word. Every lookup is a linear scan in list order, so the first family
 * that matches wins.
 */
#include "providers/families/registry.h"

#include "providers/anthropic/family.h"
#include "providers/cohere/family.h"
#include "providers/gemini/family.h"
#include "providers/ollama/family.h"
#include "providers/openai_compat/family.h"
#include "providers/responses/family.h"

#include <array>

namespace korvel {

std::span<const Family* const> families() noexcept {
  // A function-local static, built once on the first call; its order decides which family wins
  // when two share a kind, slug or word.
  static const std::array<const Family*, 6> kFamilies = {
      &openai_compat_family(), &responses_family(), &anthropic_family(),
      &gemini_family(),        &cohere_family(),    &ollama_family(),
  };
  return kFamilies;
}

const Family* family_of(TransportFamily kind) noexcept {
  for (const Family* f : families())
    if (f->kind == kind) return f;
  return nullptr;
}

const Family* family_named(std::string_view slug) noexcept {
  for (const Family* f : families())
    if (f->slug == slug) return f;
  return nullptr;
}

// Searches each family's words in list order; with no match the result has a null family and a
// default word.
FamilyWord family_for_word(std::string_view word) noexcept {
  for (const Family* f : families())
    for (const ConfigWord& w : f->config_words)
      if (w.word == word) return {f, w};
  return {};
}

} // namespace korvel
