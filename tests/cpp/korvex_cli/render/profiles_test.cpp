/*
 * Renders the profile table from a loaded store with plain styling and compares the whole text:
 * first the hint for an empty config, then a table with one default row.
 */
#include "korvex_cli/render/profiles.hpp"

#include <gtest/gtest.h>

#include "korvex_cli/config/fake_keychain.hpp"
#include "korvex_cli/test_support.hpp"

namespace {

using namespace korvex_cli;
using namespace korvex_cli_test;

TEST(RenderProfiles, NoProfilesGivesTheHintOnly) {
  ConfigHome home;
  auto keychain = std::make_shared<FakeKeychain>();
  auto store = config::ProfileStore::load(keychain);
  ASSERT_TRUE(store);
  auto text = render::render_profiles(store->config(), *store, render::Style{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "No profiles configured.\n\n  Run korvex login to create one.\n");
  // With no profiles there is no status to work out, so the keychain must not be read; reading it
  // could prompt the user.
  EXPECT_EQ(keychain->reads, 0);
}

TEST(RenderProfiles, DefaultRowMarkedAndColumnsPadded) {
  ConfigHome home;
  write_text(home.dir() / "config.toml", "default_profile = \"beta\"\n[profiles.alpha]\n[profiles.beta]\n");
  auto keychain = std::make_shared<FakeKeychain>();
  auto store = config::ProfileStore::load(keychain);
  ASSERT_TRUE(store);
  auto text = render::render_profiles(store->config(), *store, render::Style{});
  ASSERT_TRUE(text);
  std::string rule;
  // The rule spans the table: 3 for the marker, 7+2 for PROFILE, 8+2 for PLATFORM and 12 for "○
  // signed out", 34 in all.
  for (int i = 0; i < 34; ++i) rule += "\u2500";
  EXPECT_EQ(*text, "Profiles\n"
                   "   PROFILE  PLATFORM  STATUS      \n" +
                       rule +
                       "\n"
                       "   alpha    \u2014         \u25CB signed out\n"
                       "\u25C6  beta     \u2014         \u25CB signed out\n"
                       "\n\u25C6 default profile\n");
}

}  // namespace
