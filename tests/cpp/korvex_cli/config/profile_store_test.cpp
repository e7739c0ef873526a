/*
 * Exercises ProfileStore, which joins the profiles in config.toml with the tokens kept by the
 * credentials store. Tests write a config, load a store, change something and load again to see
 * what reached the disk. Resolving picks a profile and its platform; recording a login saves the
 * config first and the tokens after it. The tests at the end check the sign-in command offered to
 * the user and the quoting of profile names.
 */
#include "korvex_cli/config/profile_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "korvex_cli/config/fake_keychain.hpp"
#include "korvex_cli/test_support.hpp"

namespace {

using namespace korvex_cli::config;
using namespace korvex_cli_test;

// ProfileStore::load receives only the keychain; the config it reads and writes is the one in the
// ConfigHome directory.
class ProfileStoreTest : public ::testing::Test {
 protected:
  // Reads the config as it is at the time of the call, so write_config has to come first. A second
  // call shows what an earlier store saved.
  ProfileStore load() {
    auto s = ProfileStore::load(keychain);
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  void write_config(const std::string& text) { write_text(home.dir() / "config.toml", text); }

  ConfigHome home;
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
};

TEST_F(ProfileStoreTest, NoFileActsForTheDefaultProfile) {
  auto s = load();
  // With no default configured the name falls back to "default", and that profile counts as the
  // default one.
  EXPECT_EQ(s.resolve(std::nullopt), (ResolvedProfile{"default", std::nullopt, std::nullopt, true}));
  // An unknown name still resolves, only without a platform; resolving does not check that the
  // profile exists.
  EXPECT_EQ(s.resolve(std::string("ghost")), (ResolvedProfile{"ghost", std::nullopt, std::nullopt, false}));
}

TEST_F(ProfileStoreTest, StoredPlatformResolvesNormalizedAndDefaultIsByName) {
  write_config("default_profile = \"ghost\"\n[profiles.dev]\nplatform_url = \"intranet:8443/\"\n");
  auto s = load();
  auto dev = s.resolve(std::string("dev"));
  EXPECT_EQ(dev.platform, "https://intranet:8443");
  EXPECT_FALSE(dev.is_default);
  EXPECT_TRUE(s.resolve(std::string("ghost")).is_default);
  EXPECT_EQ(s.resolve(std::nullopt).name, "ghost");
}

TEST_F(ProfileStoreTest, LoginToANewProfileStoresItsPlatformAndBecomesDefault) {
  auto s = load();
  auto r = s.resolve_login(std::string("work"), std::string("platform.test/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->platform, "https://platform.test");
  Identity id{"u", "e", "f", "l", "o", "n"};
  auto where = s.record_login(*r, id, {"a", "r"});
  ASSERT_TRUE(where);
  // Empty because the keychain took the tokens; a path here would name the fallback file.
  EXPECT_FALSE(where->has_value());
  auto again = load();
  // The config had no default, so the first login sets it. A default that already exists is kept.
  EXPECT_EQ(again.config().default_profile, "work");
  EXPECT_EQ(again.config().profiles.at("work").platform_url, "https://platform.test");
  EXPECT_EQ(again.config().profiles.at("work").identity, id);
  EXPECT_EQ(*again.credential_status("work"), CredentialStatus::SignedIn);
  // Remembered: the next sign-in needs no platform.
  EXPECT_EQ(again.resolve_login(std::string("work"), std::nullopt)->platform, "https://platform.test");
}

TEST_F(ProfileStoreTest, LoginWithNoPlatformAnywhereNamesTheOptionAndTheVariable) {
  auto s = load();
  // The two messages differ in one part: the default profile needs no --profile option, while
  // another name has to be spelled out.
  auto def = s.resolve_login(std::nullopt, std::nullopt);
  ASSERT_FALSE(def);
  EXPECT_EQ(korvex_cli::to_string(def.error()),
            "profile \"default\" has no platform; run `korvex login --platform <url>` or set KORVEX_PLATFORM_URL");
  auto other = s.resolve_login(std::string("dev"), std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_EQ(korvex_cli::to_string(other.error()),
            "profile \"dev\" has no platform; run `korvex login --profile dev --platform <url>` or set "
            "KORVEX_PLATFORM_URL");
}

TEST_F(ProfileStoreTest, BlankPlatformFailsWithTheLoginHint) {
  auto s = load();
  // A platform was given but holds only blanks, so the message gives the profile's login hint and
  // does not mention the environment variable.
  auto other = s.resolve_login(std::string("dev"), std::string("   "));
  ASSERT_FALSE(other);
  EXPECT_EQ(korvex_cli::to_string(other.error()),
            "profile \"dev\" has no platform; run `korvex login --profile dev --platform <url>`");
  // Dropping the trailing slash leaves nothing, so "/" counts as blank as well. The default
  // profile's hint is plain "korvex login", with no --platform part.
  auto def = s.resolve_login(std::nullopt, std::string("/"));
  ASSERT_FALSE(def);
  EXPECT_EQ(korvex_cli::to_string(def.error()), "profile \"default\" has no platform; run `korvex login`");
}

TEST_F(ProfileStoreTest, RecordLoginKeepsRegistryAndDefaultAndDropsAMissingIdentity) {
  write_config("default_profile = \"main\"\n[profiles.dev]\nregistry_host = \"reg\"\n"
               "[profiles.dev.identity]\nemail = \"e\"\n");
  auto s = load();
  // Built by hand instead of through resolve_login, to control exactly which values are recorded.
  ResolvedProfile r{"dev", std::string("http://localhost:1"), std::nullopt, false};
  ASSERT_TRUE(s.record_login(r, std::nullopt, {"a", "r"}));
  auto again = load();
  EXPECT_EQ(again.config().default_profile, "main");
  // The platform is set, the registry host survives, and the stored identity is cleared because
  // this login brought none.
  EXPECT_EQ(again.config().profiles.at("dev"), (Profile{"http://localhost:1", "reg", std::nullopt}));
  EXPECT_EQ(korvex_cli::to_string(s.record_login(ResolvedProfile{"x", std::nullopt, std::nullopt, false},
                                                 std::nullopt, {"a", "r"})
                                      .error()),
            "cannot record a login without a platform");
}

TEST_F(ProfileStoreTest, AFailedConfigSaveStoresNoTokens) {
  // Loaded while config.toml does not exist yet, so the obstacle created below affects only the
  // save.
  auto store = load();
  // A non-empty directory in the file's place makes the final rename fail.
  std::filesystem::create_directories(home.dir() / "config.toml" / "blocker");
  auto r = store.record_login(ResolvedProfile{"p", std::string("https://h"), std::nullopt, true}, std::nullopt,
                              {"a", "r"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "writing config " + (home.dir() / "config.toml").string());
  // Shows the order of steps: the config is saved before the tokens, so a failed save leaves no
  // tokens for a profile that was never recorded.
  EXPECT_TRUE(keychain->items.empty());
}

TEST_F(ProfileStoreTest, BindingARegistryHostMovesIt) {
  write_config("[profiles.A]\nregistry_host = \"H\"\n[profiles.B]\n");
  auto s = load();
  // A host belongs to one profile at a time, so binding "H" to B also takes it away from A.
  ASSERT_TRUE(s.set_registry_host("B", "H"));
  auto again = load();
  EXPECT_FALSE(again.config().profiles.at("A").registry_host);
  EXPECT_EQ(again.resolve_registry("H")->name, "B");
  EXPECT_FALSE(again.resolve_registry("other"));
  EXPECT_EQ(korvex_cli::to_string(s.set_registry_host("C", "H").error()), "no profile named \"C\"");
}

TEST_F(ProfileStoreTest, ASharedRegistryHostResolvesToTheFirstNameInOrder) {
  // A config can still name one host twice. The file lists "b" first, but the lookup goes by name
  // order and finds "a".
  write_config("[profiles.b]\nregistry_host = \"H\"\n[profiles.a]\nregistry_host = \"H\"\n");
  EXPECT_EQ(load().resolve_registry("H")->name, "a");
}

TEST_F(ProfileStoreTest, CredentialStatusGradesBlankTokens) {
  auto s = load();
  EXPECT_EQ(*s.credential_status("p"), CredentialStatus::SignedOut);
  // U+3000 is the ideographic space, so blank means more than ASCII spaces. Stored but blank
  // tokens are Incomplete, not SignedOut.
  ASSERT_TRUE(s.replace_credentials("p", {"  ", " \u3000"}));
  EXPECT_EQ(*s.credential_status("p"), CredentialStatus::Incomplete);
  // One blank token is enough to make the pair incomplete.
  ASSERT_TRUE(s.replace_credentials("q", {"a", ""}));
  EXPECT_EQ(*s.credential_status("q"), CredentialStatus::Incomplete);
  ASSERT_TRUE(s.replace_credentials("r", {"a", "b"}));
  EXPECT_EQ(*s.credential_status("r"), CredentialStatus::SignedIn);
}

TEST_F(ProfileStoreTest, SetDefaultNeedsAnExistingProfile) {
  // An empty table is enough for a profile to exist.
  write_config("[profiles.dev]\n");
  auto s = load();
  // The quote inside the name is escaped in the message, so x"y appears as "x\"y".
  EXPECT_EQ(korvex_cli::to_string(s.set_default("x\"y").error()),
            "no profile named \"x\\\"y\"; run `korvex login --profile <name>` to create it");
  ASSERT_TRUE(s.set_default("dev"));
  EXPECT_EQ(load().config().default_profile, "dev");
}

TEST_F(ProfileStoreTest, RemovingTheDefaultClearsItAndDeletesTokens) {
  write_config("default_profile = \"dev\"\n[profiles.dev]\n[profiles.other]\n");
  auto s = load();
  ASSERT_TRUE(s.replace_credentials("dev", {"a", "r"}));
  auto r = s.remove("dev");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->removed);
  EXPECT_TRUE(r->was_default);
  EXPECT_TRUE(keychain->items.empty());
  auto again = load();
  // The remaining profile "other" is not promoted; with no default set, resolving falls back to
  // the name "default".
  EXPECT_FALSE(again.config().default_profile);
  EXPECT_EQ(again.resolve(std::nullopt).name, "default");
}

TEST_F(ProfileStoreTest, RemovingAnUnknownNameReportsOnlyStoredTokensAndSavesNothing) {
  auto s = load();
  // Tokens can be stored for a name that has no profile in the config.
  ASSERT_TRUE(s.replace_credentials("ghost", {"a", "r"}));
  auto with_tokens = s.remove("ghost");
  // The stored tokens alone make this true; the second call finds neither tokens nor a profile and
  // reports false.
  EXPECT_TRUE(with_tokens->removed);
  EXPECT_FALSE(with_tokens->was_default);
  EXPECT_FALSE(s.remove("ghost")->removed);
  // No profile was removed, so the config was not saved and the file never came into being.
  EXPECT_FALSE(std::filesystem::exists(home.dir() / "config.toml"));
}

TEST_F(ProfileStoreTest, LogoutKeepsTheProfile) {
  write_config("[profiles.dev]\nplatform_url = \"https://h\"\n");
  auto s = load();
  ASSERT_TRUE(s.replace_credentials("dev", {"a", "r"}));
  // The result tells whether tokens were there to delete, so repeating the logout gives false
  // without being an error.
  EXPECT_TRUE(*s.logout("dev"));
  EXPECT_FALSE(*s.logout("dev"));
  EXPECT_EQ(*s.credential_status("dev"), CredentialStatus::SignedOut);
  EXPECT_EQ(load().config().profiles.count("dev"), 1u);
}

TEST_F(ProfileStoreTest, UpdateIdentityNeedsAnExistingProfile) {
  write_config("[profiles.dev]\n");
  auto s = load();
  EXPECT_EQ(korvex_cli::to_string(s.update_identity("nope", Identity{}).error()), "no profile named \"nope\"");
  // Five of the six fields are empty, and the identity must still compare equal after being saved
  // and loaded.
  Identity id{"u", "", "", "", "", ""};
  ASSERT_TRUE(s.update_identity("dev", id));
  EXPECT_EQ(load().config().profiles.at("dev").identity, id);
}

TEST_F(ProfileStoreTest, ABrokenConfigFailsTheLoadAndIsNotRewritten) {
  write_config("[profiles\n");
  // Called directly because the fixture's load expects success.
  auto s = ProfileStore::load(keychain);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().outermost(), "parsing config " + (home.dir() / "config.toml").string());
  EXPECT_EQ(read_text(home.dir() / "config.toml"), "[profiles\n");
}

TEST(LoginHint, DefaultThenPlatformThenThePlatformForm) {
  struct Case {
    ResolvedProfile profile;
    const char* hint;
  };
  // Being the default decides first, then whether a platform is known; an empty platform counts as
  // none. Names with control characters, or with the text-direction override U+202E, are quoted
  // and escaped so that they cannot change how a terminal shows the command, while "work" stays
  // bare.
  const Case cases[] = {
      {{"work", std::string("https://h"), std::nullopt, true}, "korvex login"},
      {{"work", std::string("https://h"), std::nullopt, false}, "korvex login --profile work"},
      {{"work", std::string(""), std::nullopt, false}, "korvex login --profile work --platform <url>"},
      {{"work", std::nullopt, std::nullopt, false}, "korvex login --profile work --platform <url>"},
      {{"w\x1b[31m\nx", std::string("https://h"), std::nullopt, false}, R"(korvex login --profile "w\u{1b}[31m\nx")"},
      {{"w\u202e", std::nullopt, std::nullopt, false}, R"(korvex login --profile "w\u{202e}" --platform <url>)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.profile.login_hint(), c.hint);
}

TEST(QuotedName, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted_name("work"), "\"work\"");
  // Quotes and backslashes gain a backslash, and line feed and tab become \n and \t. The
  // surrounding quotes are added even to plain names, unlike in the login hint.
  EXPECT_EQ(quoted_name("a\"b\\c\nd\te"), "\"a\\\"b\\\\c\\nd\\te\"");
}

}  // namespace
