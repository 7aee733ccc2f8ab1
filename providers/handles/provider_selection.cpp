/*
 * Turns a provider selection into a ProviderPlan, then turns the plan into a handle. plan_provider
 * normalises the provider name and the protocol and checks the auth scheme against the family the
 * name selects. It then picks one of five constructors together with the base URL that constructor
 * needs. build_provider calls the matching ProviderRuntime constructor, moving the plan's strings
 * into it. An unknown catalog provider on the Chat Completions path is reported only when the plan
 * is built.
 */
#include "providers/handles/provider_selection.h"

#include "core/json/json_doc.h"
#include "core/utf8_text.h"
#include "providers/families/registry.h"
#include "providers/handles/catalog.h"
#include "providers/handles/provider_runtime.h"

#include <string_view>
#include <vector>

namespace korvel {

namespace {

using Constructor = ProviderPlan::Constructor;

// Trims Unicode white space, then lower-cases ASCII letters only; every other byte is kept, so "
// OpenAI " becomes "openai".
std::string folded(std::string_view word) {
  std::string out(utf8::trim(word));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A present word with something in it once trimmed.
std::optional<std::string_view> given(const std::optional<std::string>& word) {
  if (!word) return std::nullopt;
  // The returned view points into `word`'s string, so it is valid only while that optional lives.
  std::string_view trimmed = utf8::trim(*word);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

enum class Protocol { chat_completions, responses, chatgpt_responses };

Result<Protocol> protocol_of(const std::optional<std::string>& word) {
  // An absent or blank protocol means Chat Completions.
  if (!given(word)) return Protocol::chat_completions;
  std::string p = folded(*word);
  if (p == "chat_completions" || p == "openai_chat_completions") return Protocol::chat_completions;
  if (p == "responses" || p == "openai_responses") return Protocol::responses;
  if (p == "chatgpt_responses" || p == "codex_responses") return Protocol::chatgpt_responses;
  // The error quotes the trimmed, lower-cased word, not the text as given.
  return unexpected("unsupported protocol " + json::debug_quoted(p) +
                    "; expected 'chat_completions', 'responses', or 'chatgpt_responses'");
}

// The family a name selects: one not named by its handle, by its slug or an
// alias of its catalog entry.
const Family* native_family(std::string_view name) {
  // Names are compared exactly, so callers pass the folded form; when two families share a name,
  // registry order decides.
  for (const Family* f : families()) {
    if (f->named_by_handle) continue;
    if (f->slug == name) return f;
    if (f->catalog)
      for (std::string_view alias : f->catalog->aliases)
        if (alias == name) return f;
  }
  return nullptr;
}

// A family whose key goes in its own header may send it as a bearer token instead.
bool takes_auth_scheme(const Family* family) {
  // A null family, meaning no native match, never takes a scheme.
  return family && family->credential == CredentialRule::key_header;
}

// "Anthropic or Gemini": the families that take an auth scheme.
std::string auth_scheme_families() {
  std::vector<std::string_view> names;
  for (const Family* f : families())
    if (!f->named_by_handle && takes_auth_scheme(f)) names.push_back(f->display_name);
  std::string out;
  // Joins the names with commas and puts " or " before the last one: three names A, B, C give "A,
  // B or C", two give "A or B", and one stays as it is.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

// A key-header family takes "api_key" (also when absent) or "bearer".
Result<bool> bearer_scheme(const std::optional<std::string>& scheme, std::string_view family_name) {
  // An absent or blank scheme means the key goes in the family's own header.
  if (!given(scheme)) return false;
  std::string s = folded(*scheme);
  if (s == "api_key") return false;
  if (s == "bearer") return true;
  return unexpected("unsupported " + std::string(family_name) + " auth_scheme " + json::debug_quoted(s) +
                    " ; expected 'api_key' or 'bearer'");
}

std::string default_base_url(std::string_view slug) {
  std::optional<ProviderDescriptorV1> descriptor = catalog::provider_descriptor(slug);
  // Empty when the slug has no catalog descriptor.
  return descriptor ? descriptor->base_url : std::string();
}

} // namespace

Result<ProviderPlan> plan_provider(const ProviderSelection& s) {
  const std::string family = folded(s.provider);
  auto protocol = protocol_of(s.protocol);
  // The protocol is checked first, so a bad protocol is reported before a bad auth scheme.
  if (!protocol) return unexpected(std::move(protocol).error());
  // Null for any name that matches no family outside those named by their handle. The auth-scheme
  // check below runs before the protocol branch, so it applies to Responses selections as well.
  const Family* native = native_family(family);
  // Every other family authenticates with a bearer token; saying so is allowed.
  if (std::optional<std::string_view> scheme = given(s.auth_scheme);
      scheme && !takes_auth_scheme(native) && *scheme != "bearer")
    return unexpected("auth_scheme " + json::debug_quoted(*scheme) + " is only valid for the " +
                      auth_scheme_families() +
                      " protocol; other families always authenticate "
                      "with 'Authorization: Bearer' (auth_scheme=\"bearer\" is accepted there as a no-op)");

  ProviderPlan plan;
  // Provider, model and key are kept as given; the catalog lookups used later trim and lower-case
  // on their own.
  plan.provider = s.provider;
  plan.model = s.model;
  plan.api_key = s.api_key;
  // On a Responses protocol the name selects no family: even a native family's name goes to a
  // Responses constructor.
  if (*protocol != Protocol::chat_completions) {
    plan.constructor =
        *protocol == Protocol::responses ? Constructor::openai_responses : Constructor::chatgpt_responses;
    // A given base_url wins even for a catalog provider; otherwise the catalog's URL for the model
    // is used.
    if (s.base_url) {
      plan.base_url = *s.base_url;
    } else if (const auto* spec = catalog::resolve_openai_compat_provider(s.provider)) {
      plan.base_url = std::string(catalog::base_url_for_model(*spec, s.model));
    } else {
      return unexpected(std::string("Responses protocol requires base_url for an unknown provider"));
    }
    return plan;
  }

  if (native) {
    if (takes_auth_scheme(native)) {
      auto bearer = bearer_scheme(s.auth_scheme, native->display_name);
      if (!bearer) return unexpected(std::move(bearer).error());
      plan.bearer = *bearer;
    }
    plan.constructor = Constructor::native;
    plan.family = native;
    // Without a given base URL the catalog descriptor's URL is used, which is empty when the slug
    // has no descriptor.
    plan.base_url = s.base_url ? *s.base_url : default_base_url(native->slug);
  } else if (s.base_url) {
    plan.constructor = Constructor::openai_compat;
    plan.base_url = *s.base_url;
  } else {
    // Neither native nor given a URL, the name must be a catalog entry, and that is checked only
    // by known_openai_compat when the plan is built.
    plan.constructor = Constructor::known_openai_compat;
  }
  return plan;
}

Result<ProviderHandle, ProviderError> build_provider(ProviderPlan plan, HeaderMap headers,
                                                     ResilienceOptions options) {
  // These are references into the plan, so each case moves the plan's own strings.
  std::string& url = plan.base_url;
  std::string& key = plan.api_key;
  switch (plan.constructor) {
  case Constructor::openai_compat:
    return ProviderRuntime::openai_compat(std::move(plan.provider), std::move(url), std::move(key),
                                          std::move(headers), options);
  case Constructor::known_openai_compat:
    return ProviderRuntime::known_openai_compat(std::move(plan.provider), std::move(plan.model),
                                                std::move(key), std::move(headers), options);
  case Constructor::openai_responses:
    return ProviderRuntime::openai_responses(std::move(plan.provider), std::move(url), std::move(key),
                                             std::move(headers), options);
  case Constructor::chatgpt_responses:
    return ProviderRuntime::chatgpt_responses(std::move(plan.provider), std::move(url), std::move(key),
                                              std::move(headers), options);
  case Constructor::native:
    // plan_provider sets plan.family whenever it picks the native constructor.
    return ProviderRuntime::native(*plan.family, std::move(url), std::move(key), plan.bearer,
                                   std::move(headers), options);
  }
  // Reached only for a constructor value outside the five enumerators, since every case returns.
  return unexpected(ProviderError::invalid_request("unknown provider constructor"));
}

} // namespace korvel
