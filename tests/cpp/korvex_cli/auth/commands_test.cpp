#include "korvex_cli/auth/commands.hpp"

#include <gtest/gtest.h>

#include "korvex_cli/auth/stand_in_platform.hpp"
#include "korvex_cli/config/fake_keychain.hpp"
#include "korvex_cli/test_support.hpp"

namespace {

using namespace korvex_cli;
using namespace korvex_cli_test;

class SignInCommands : public ::testing::Test {
 protected:
  // Builds a new store over the shared fake keychain. A second call in a test therefore shows what
  // a command really saved, not what the first store still holds in memory. A failed load is
  // recorded by EXPECT_TRUE, which does not stop the test, before the result is dereferenced.
  config::ProfileStore load() {
    auto s = config::ProfileStore::load(keychain);
    EXPECT_TRUE(s);
    return std::move(*s);
  }

  ConfigHome home;
  StandInPlatform p;
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  render::Style plain{false, false};
};

TEST_F(SignInCommands, LoginWaitsThroughPendingAndSlowDownThenStoresTheSession) {
  // The replies are used up in order, one for each poll: keep waiting, wait longer, then the
  // tokens.
  p.token_replies = {{400, R"({"error":"authorization_pending"})"}, {400, R"({"error":"slow_down"})"}, {200, kTokenOk}};
  auto store = load();
  FakeClock clock;
  StringWriter out;
  auto r = run(auth::login(store, cli::LoginArgs{{std::string("work")}, p.url()}, out, plain, clock));
  ASSERT_TRUE(r) << to_string(r.error());
  // A wait comes before each of the three polls. The pending reply leaves the interval at 5
  // seconds, and slow_down adds 5, so the last wait is 10. The fake clock records the waits, so
  // the test need not sit through them.
  EXPECT_EQ(clock.sleeps, (std::vector<long long>{5, 5, 10}));
  EXPECT_EQ(out.text, "Sign in to Korvex\n"
                      "  Profile       work\n"
                      "  Platform      " + p.url() + "\n\n"
                      "Open this URL in your browser:\n"
                      "  https://id.example/device?c=ABCD\n\n"
                      "  Confirm code  ABCD-EFGH\n\n"
                      "\u25CC Waiting for approval (expires in 15 min)\n"
                      "\n"
                      "\u2713 Signed in as profile \"work\"\n"
                      "  Next: korvex registry login\n");
  EXPECT_EQ(p.device_forms, (std::vector<std::string>{"client_id=client_cli"}));
  EXPECT_EQ(keychain->items.at("work").secret, R"({"access_token":"at_new","refresh_token":"rt_new"})");
  auto again = load();
  const auto& profile = again.config().profiles.at("work");
  EXPECT_EQ(profile.platform_url, p.url());
  EXPECT_EQ(profile.identity, (config::Identity{"user_1", "a@b.c", "Ada", "L", "org_1", "Acme"}));
  // The profile became the default although the command line named it just as the one to sign in
  // to.
  EXPECT_EQ(again.config().default_profile, "work");
  // The secrets never reach the output.
  EXPECT_EQ(out.text.find("at_new"), std::string::npos);
}

TEST_F(SignInCommands, LoginWithoutKeychainNamesTheFallbackFile) {
  // Set before the store is loaded, so the keychain is already unusable whenever it is first
  // opened.
  keychain->open_fails = true;
  p.token_replies = {{200, kTokenOk}};
  auto store = load();
  FakeClock clock;
  StringWriter out;
  ASSERT_TRUE(run(auth::login(store, cli::LoginArgs{{std::string("work")}, p.url()}, out, plain, clock)));
  std::string file = (home.dir() / "credentials.json").string();
  EXPECT_NE(out.text.find("\n  No usable OS keychain; credentials stored in " + file + " (mode 0600)\n  Next:"),
            std::string::npos)
      << out.text;
  // The mode is read from the file itself, since the printed 0600 would not prove it. It gives the
  // owner read and write access and others none.
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(SignInCommands, AFailedPollEndsTheWaitingLineAndStoresNothing) {
  p.token_replies = {{400, R"({"error":"access_denied"})"}};
  auto store = load();
  FakeClock clock;
  StringWriter out;
  auto r = run(auth::login(store, cli::LoginArgs{{std::string("work")}, p.url()}, out, plain, clock));
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "sign-in was declined");
  // The final newline matters: without it an error printed next would continue the waiting line.
  EXPECT_TRUE(out.text.ends_with("(expires in 15 min)\n"));
  EXPECT_TRUE(keychain->items.empty());
  // No config file either, so a declined sign-in leaves no half-made profile behind.
  EXPECT_FALSE(std::filesystem::exists(home.dir() / "config.toml"));
}

TEST_F(SignInCommands, WhoamiVerifiesTheStoredSession) {
  // The profile and session are written by hand, so this test does not depend on login. The
  // default_profile entry is what lets whoami find "work" without an argument and mark it as the
  // default.
  write_text(home.dir() / "config.toml", "default_profile = \"work\"\n[profiles.work]\nplatform_url = \"" + p.url() +
                                             "\"\n[profiles.work.identity]\nuser_id = \"user_1\"\nemail = \"a@b.c\"\n"
                                             "organization_id = \"org_1\"\norganization_name = \"Acme\"\n");
  keychain->items["work"] = {R"({"access_token":"at","refresh_token":"rt"})", keychain->now};
  auto store = load();
  StringWriter out;
  auto status = run(auth::whoami(store, cli::ProfileArgs{}, out, plain));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(out.text, "Authentication\n"
                      "  Profile       work (default)\n"
                      "  Platform      " + p.url() + "\n"
                      "  Status        \u25CF signed in\n"
                      "  Account       a@b.c\n"
                      "  User          user_1\n"
                      "  Organization  org_1\n"
                      "  Session       \u2713 verified\n");
}

TEST_F(SignInCommands, WhoamiReportsARejectedRefreshAsNotVerified) {
  write_text(home.dir() / "config.toml", "[profiles.work]\nplatform_url = \"" + p.url() + "\"\n");
  keychain->items["work"] = {R"({"access_token":"at","refresh_token":"rt"})", keychain->now};
  // The 401 makes whoami try a refresh, and the token reply queued next rejects that refresh.
  p.me_replies = {{401, "{}"}};
  // The JSON escape decodes to a real ESC character. The output has to show it as visible text, or
  // the platform's message could clear the user's screen.
  p.token_replies = {{400, R"({"error":"invalid_grant","error_description":"\u001b[2Jgone"})"}};
  auto store = load();
  StringWriter out;
  auto status = run(auth::whoami(store, cli::ProfileArgs{std::string("work")}, out, plain));
  // A session that cannot be verified is still a successful call: the result holds exit status 1
  // and the reason is in the printed report, not in an error.
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(out.text.find("  Session       not verified \u2014 session refresh was rejected: invalid_grant: "
                          "\\u{1b}[2Jgone; run `korvex login --profile work`\n"),
            std::string::npos)
      << out.text;
}

TEST_F(SignInCommands, LogoutTwice) {
  keychain->items["default"] = {R"({"access_token":"at","refresh_token":"rt"})", keychain->now};
  auto store = load();
  StringWriter out;
  ASSERT_TRUE(auth::logout(store, cli::ProfileArgs{}, out, plain));
  // The same store is used again, now without a session. Signing out is repeatable: the second
  // call succeeds and differs just in its message.
  ASSERT_TRUE(auth::logout(store, cli::ProfileArgs{}, out, plain));
  EXPECT_EQ(out.text, "\u2713 Signed out of profile \"default\"\nProfile \"default\" is already signed out.\n");
}

}  // namespace
