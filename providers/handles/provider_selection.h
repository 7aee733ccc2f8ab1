// provider_selection: a provider chosen by name, the way hosts mostly pick
// one — a family or its alias ("anthropic", "Claude"), a catalog slug
// ("groq"), or any name with an explicit base URL — with an optional
// protocol word and auth scheme, resolved to one of the runtime's
// constructors. The families selectable by name, their aliases and which
// of them take an auth scheme come from the registry's descriptions.
//
// Resolution is split where the caller's header map is read: everything
// that can refuse the selection by its words alone comes first
// (plan_provider), so a bad protocol is reported before a bad header map;
// the catalog lookup of an OpenAI-compatible name comes after it
// (build_provider).
#pragma once

#include "core/result.h"
#include "providers/handles/provider_handle.h"

#include <optional>
#include <string>

namespace korvel {

struct Family;

struct ProviderSelection {
  std::string provider; // family, alias, catalog slug or any name
  std::string model;    // only to pick a catalog base URL
  std::string api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> auth_scheme;
  std::optional<std::string> protocol;
};

// The constructor a selection resolved to, with its arguments.
struct ProviderPlan {
  enum class Constructor { openai_compat, known_openai_compat, openai_responses, chatgpt_responses, native };
  Constructor constructor = Constructor::openai_compat;
  const Family* family = nullptr; // native: the family selected by name
  std::string provider;           // as passed: the slug of compat and Responses handles
  std::string model;
  std::string base_url; // empty for known_openai_compat (the catalog gives it)
  std::string api_key;
  bool bearer = false; // a key-header family (Anthropic, Gemini)
};

// Family (trimmed, ASCII lower case), protocol word, auth-scheme gate, the
// family's scheme and its default endpoint (the catalog's). The error is
// the text of the refusal, for the caller's ValueError.
Result<ProviderPlan> plan_provider(const ProviderSelection& selection);

// The handle of a plan; only a catalog name the catalog does not know fails.
Result<ProviderHandle, ProviderError> build_provider(ProviderPlan plan, HeaderMap headers,
                                                     ResilienceOptions options);

} // namespace korvel
