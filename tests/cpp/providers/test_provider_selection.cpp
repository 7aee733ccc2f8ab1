// Selection by name reads the registry: every family that is not named by
// its handle answers to its slug and its catalog aliases, and takes an auth
// scheme exactly when its key goes in a header of its own.
#include "providers/families/registry.h"
#include "providers/handles/provider_selection.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// Pads the name with spaces to show that selection trims it. The model and key are fixed
// placeholders.
ProviderSelection selecting(std::string_view name, std::optional<std::string> auth_scheme = std::nullopt) {
  ProviderSelection s;
  s.provider = "  " + std::string(name) + " ";
  s.model = "m";
  s.api_key = "k";
  s.auth_scheme = std::move(auth_scheme);
  return s;
}

// Uppercases ASCII letters only, to show that names match case-insensitively.
std::string upper(std::string_view word) {
  std::string out(word);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Each family not named by its handle must plan to its native constructor under every name, with
// the catalog base URL or an empty one. Bearer is set only when the key has its own header. An
// unsupported scheme is refused with a message that depends on that rule.
TEST(ProviderSelection, EveryFamilyOfItsOwnAnswersToItsSlugAndAliases) {
  int selectable = 0;
  for (const Family* f : families()) {
    if (f->named_by_handle) continue;
    ++selectable;
    std::vector<std::string_view> names{f->slug};
    if (f->catalog) names.insert(names.end(), f->catalog->aliases.begin(), f->catalog->aliases.end());
    for (std::string_view name : names) {
      SCOPED_TRACE(std::string(name));
      auto plan = plan_provider(selecting(upper(name)));
      ASSERT_TRUE(plan.has_value());
      EXPECT_EQ(plan->constructor, ProviderPlan::Constructor::native);
      EXPECT_EQ(plan->family, f);
      EXPECT_EQ(plan->base_url, f->catalog ? std::string(f->catalog->base_url) : std::string());
      EXPECT_FALSE(plan->bearer);

      const bool key_header = f->credential == CredentialRule::key_header;
      auto bearer = plan_provider(selecting(name, "bearer"));
      ASSERT_TRUE(bearer.has_value());
      EXPECT_EQ(bearer->bearer, key_header);

      auto refused = plan_provider(selecting(name, "oauth"));
      ASSERT_FALSE(refused.has_value());
      if (key_header)
        EXPECT_EQ(refused.error(), "unsupported " + std::string(f->display_name) +
                                       " auth_scheme \"oauth\" ; expected 'api_key' or 'bearer'");
      else
        EXPECT_TRUE(refused.error().starts_with(
            "auth_scheme \"oauth\" is only valid for the Anthropic or Gemini protocol;"));
    }
  }
  // The registry must hold exactly four such families.
  EXPECT_EQ(selectable, 4);
}

TEST(ProviderSelection, OtherNamesKeepTheirConstructors) {
  // A catalog name outside those families plans to the known-provider constructor with no family.
  // The generic name plus a base URL plans to the generic constructor.
  auto known = plan_provider(selecting("groq"));
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->constructor, ProviderPlan::Constructor::known_openai_compat);
  EXPECT_EQ(known->family, nullptr);

  ProviderSelection any = selecting("openai_compat");
  any.base_url = "http://127.0.0.1:1";
  auto compat = plan_provider(any);
  ASSERT_TRUE(compat.has_value());
  EXPECT_EQ(compat->constructor, ProviderPlan::Constructor::openai_compat);
}

} // namespace
} // namespace korvel
