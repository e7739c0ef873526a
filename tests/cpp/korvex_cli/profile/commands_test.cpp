/*
 * Runs the profile commands (token, use, remove) against a store from load() and compares
 * everything the shared writer received. A test that needs other profiles writes its config.toml
 * before load(), then passes the store to each command in turn. Output from successive commands
 * accumulates in `out`, so one comparison at the end also checks their order.
 */
#include "korvex_cli/profile/commands.hpp"

#include <gtest/gtest.h>

#include "korvex_cli/platform/signed_in.hpp"

namespace {

using namespace korvex_cli;
using namespace korvex_cli_test;

class ProfileCommands : public SignedIn {
 protected:
  StringWriter out;
};

TEST_F(ProfileCommands, TokenPrintsTheRenewedTokenAlone) {
  auto store = load();
  ASSERT_TRUE(profile::token(store, {}, out));
  EXPECT_EQ(out.text, "at_new\n");
  // Renewal replaces the refresh token along with the access token, so the new pair has to reach
  // the keychain as well as the output.
  EXPECT_EQ(keychain->items.at("work").secret, R"({"access_token":"at_new","refresh_token":"rt_new"})");
}

TEST_F(ProfileCommands, TokenJsonIsCompactPlatformThenToken) {
  auto store = load();
  ASSERT_TRUE(profile::token(store, {{}, true}, out));
  EXPECT_EQ(out.text, "{\"platform\":\"" + p.url() + "\",\"token\":\"at_new\"}\n");
}

TEST_F(ProfileCommands, TokenForASignedOutProfilePrintsNothing) {
  write_text(home.dir() / "config.toml", "[profiles.new]\nplatform_url = \"https://p.example\"\n");
  auto store = load();
  auto done = profile::token(store, {{std::string("new")}, false}, out);
  ASSERT_FALSE(done);
  EXPECT_EQ(to_string(done.error()), "profile \"new\" is not signed in; run `korvex login --profile new`");
  EXPECT_TRUE(out.text.empty());
}

TEST_F(ProfileCommands, UseAndRemoveWithTheHint) {
  // The last header is the quoted TOML key "we\"ird", a profile really named we"ird. Commands take
  // the bare name and escape the quote again when printing it.
  write_text(home.dir() / "config.toml",
             "default_profile = \"work\"\n[profiles.work]\n[profiles.\"we\\\"ird\"]\n");
  auto store = load();
  ASSERT_TRUE(profile::profile_use(store, "we\"ird", out, plain));
  ASSERT_TRUE(profile::profile_use(store, "work", out, plain));
  auto missing = profile::profile_use(store, "nope", out, plain);
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "no profile named \"nope\"; run `korvex login --profile <name>` to create it");
  // "work" is the default at this point, so removing it adds the hint about choosing another. The
  // next removal is of a profile that is not the default and prints no hint.
  ASSERT_TRUE(profile::profile_remove(store, "work", out, plain));
  ASSERT_TRUE(profile::profile_remove(store, "we\"ird", out, plain));
  auto gone = profile::profile_remove(store, "work", out, plain);
  ASSERT_FALSE(gone);
  EXPECT_EQ(to_string(gone.error()), "no profile named \"work\"");
  EXPECT_EQ(out.text, "\u2713 Using profile \"we\\\"ird\" by default\n"
                      "\u2713 Using profile \"work\" by default\n"
                      "\u2713 Removed profile \"work\"\n"
                      "  Choose a new default with `korvex profile use <name>`.\n"
                      "\u2713 Removed profile \"we\\\"ird\"\n");
}

}  // namespace
