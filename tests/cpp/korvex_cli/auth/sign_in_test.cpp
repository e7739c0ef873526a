/*
 * Drives the sign-in, refresh and identity calls against a scripted HTTP server on loopback, then
 * checks the results, the forms the server received and the stored tokens. A polling test queues
 * replies, runs the poll on a fake clock and reads back the sleeps asked for. The refresh tests
 * share a fixture that pairs a config file with a keychain entry for one profile, "work", and
 * check what is left in both. Replies are taken from the front of a queue, so their order in a
 * test is the order of the requests.
 */
#include "korvex_cli/auth/sign_in.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "korvex_base/text.hpp"
#include "korvex_cli/config/credentials_lock.hpp"
#include "korvex_cli/auth/stand_in_platform.hpp"
#include "korvex_cli/config/fake_keychain.hpp"
#include "korvex_cli/test_support.hpp"

namespace {

using namespace korvex_cli;
using namespace korvex_cli::auth;
using namespace korvex_cli_test;

helpers::HttpClient client() { return *helpers::http_client(); }

AuthConfig config_for(const StandInPlatform& p) {
  auto c = fetch_auth_config(client(), p.url());
  EXPECT_TRUE(c);
  return *c;
}

// Only the lifetime and the interval matter to the polling tests. A nullopt interval stands for a
// reply that named none, which is not the same as 0.
DeviceAuthorization device(std::uint64_t expires_in, std::optional<std::uint64_t> interval) {
  return DeviceAuthorization{"dev_1", "CODE", "https://id.example/d", std::nullopt, expires_in, interval};
}

struct Poll {
  tl::expected<LoginResult, Error> result;
  std::vector<long long> sleeps;
  std::string out;
};

// Runs one whole sign-in poll to its end and gathers its result, the pauses it asked the clock for
// and the text it printed. Replies have to be queued on p beforehand; with none left the server
// keeps answering authorization_pending.
Poll poll(StandInPlatform& p, const DeviceAuthorization& d, bool tty = false) {
  FakeClock clock;
  StringWriter out;
  auto r = run(poll_for_token(client(), config_for(p), d, out, render::Style{false, tty}, clock));
  return Poll{std::move(r), clock.sleeps, out.text};
}

// Each poll uses up its one queued reply, so the queue is filled again before the next. One reply
// and one sleep also show that the pause comes before the first request, not after it.
TEST(PollForToken, IntervalDefaultsToFiveAndZeroMeansOne) {
  StandInPlatform p;
  p.token_replies = {{200, kTokenOk}};
  EXPECT_EQ(poll(p, device(900, std::nullopt)).sleeps, (std::vector<long long>{5}));
  p.token_replies = {{200, kTokenOk}};
  EXPECT_EQ(poll(p, device(900, 0)).sleeps, (std::vector<long long>{1}));
  p.token_replies = {{200, kTokenOk}};
  EXPECT_EQ(poll(p, device(900, 7)).sleeps, (std::vector<long long>{7}));
}

// Six replies give six sleeps. The first is the default 5, each slow_down adds 5 (5, 10, 15), and
// the last four stay at 15 because a later pending reply does not lower the interval. Neither the
// 502 page nor the 400 without an error code ends the polling.
TEST(PollForToken, SlowDownAddsFiveSecondsForGood) {
  StandInPlatform p;
  p.token_replies = {{400, R"({"error":"slow_down"})"},
                     {400, R"({"error":"slow_down"})"},
                     {400, R"({"error":"authorization_pending"})"},
                     {502, "<html>bad gateway</html>"},
                     {400, "{}"},
                     {200, kTokenOk}};
  auto r = poll(p, device(900, std::nullopt), true);
  ASSERT_TRUE(r.result) << to_string(r.result.error());
  EXPECT_EQ(r.sleeps, (std::vector<long long>{5, 10, 15, 15, 15, 15}));
  EXPECT_EQ(r.out, "..");  // the pending reply and the empty denial; the HTML page is ignored
  EXPECT_EQ(r.result->credentials, (config::Credentials{"at_new", "rt_new"}));
  ASSERT_TRUE(r.result->identity);
  EXPECT_EQ(r.result->identity->organization_id, "org_1");
  // The body is compared as sent, so both the field order and the %3A escapes of the colons in the
  // grant type are fixed here.
  EXPECT_EQ(p.token_forms.front(),
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=dev_1&client_id=client_cli");
}

// The wait is cut to what is left of the code's life: min(5, 3) is 3. The code has then run out,
// so the poll ends without a request.
TEST(PollForToken, ACodeThatExpiresBeforeTheFirstPollSendsNothing) {
  StandInPlatform p;
  auto r = poll(p, device(3, 5));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(to_string(r.result.error()), "the sign-in code expired; run `korvex login` again");
  EXPECT_EQ(r.sleeps, (std::vector<long long>{3}));
  EXPECT_TRUE(p.token_forms.empty());
}

// Each of these error codes is final. The last case has a description of spaces only, which is
// dropped together with its ": ", leaving the bare error code.
TEST(PollForToken, DenialsEndPolling) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {R"({"error":"access_denied"})", "sign-in was declined"},
      {R"({"error":"expired_token"})", "the sign-in code expired; run `korvex login` again"},
      {R"({"error":"invalid_grant","error_description":"bad code"})",
       "the token endpoint rejected the sign-in: invalid_grant: bad code"},
      {R"({"error":"invalid_grant","error_description":"   "})", "the token endpoint rejected the sign-in: invalid_grant"},
  };
  for (const Case& c : cases) {
    // A fresh server per case keeps one case's queue and records out of the next.
    StandInPlatform p;
    p.token_replies = {{400, c.body}};
    auto r = poll(p, device(900, 1));
    ASSERT_FALSE(r.result);
    EXPECT_EQ(to_string(r.result.error()), c.message);
  }
}

TEST(TokenDenialDetail, CutToThreeHundredCharacters) {
  std::string description;
  for (int i = 0; i < 400; ++i) description += "\u00e9";
  std::string d = detail(TokenDenial{"e", description});
  EXPECT_EQ(korvex_base::count_code_points(d), 300u);
  EXPECT_TRUE(korvex_base::is_utf8(d));
}

// The platform itself is reached over plain http here, which is allowed because it is on loopback.
// The token endpoint it advertises is not, so the endpoint is checked apart from the platform's
// address.
TEST(FetchAuthConfig, RefusesPlainHttpEndpointsAndPlatformsOffLoopback) {
  StandIn s;
  s.server.Get("/v1/info", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"auth":{"cli":{"clientId":"c"},"tokenEndpoint":"http://id.example/token"}})", "application/json");
  });
  auto r = fetch_auth_config(client(), s.url());
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()),
            "the platform advertised a non-https token endpoint (http://id.example/token); refusing to send "
            "credentials to it");
  // The expected error is the refusal, not a failed connection to that host.
  auto plain = fetch_auth_config(client(), "http://platform.example");
  ASSERT_FALSE(plain);
  EXPECT_EQ(to_string(plain.error()),
            "refusing to send credentials to the platform at http://platform.example: use https or a loopback address");
}

// An id that is present wins even as "", so the first reply gives "" and not "prov"; only the
// second, with no id at all, falls back to providerId.
TEST(FetchIdentity, OrganisationIdPrefersAPresentIdEvenWhenEmpty) {
  StandInPlatform p;
  p.me_replies = {{200, R"({"subject":{"id":"u"},"organization":{"id":"","providerId":"prov"}})"},
                  {200, R"({"subject":{"id":"u"},"organization":{"providerId":"prov","name":"N"}})"}};
  config::Identity previous{"old", "e@x", "F", "L", "o", "n"};
  auto a = fetch_identity(client(), p.url(), std::string("tok"), previous);
  ASSERT_TRUE(a);
  // The reply has no email or personal names, so those come from the previous identity. The old
  // organization name "n" is not carried over, as the organization changed from "o" to "".
  EXPECT_EQ(*a, (config::Identity{"u", "e@x", "F", "L", "", ""}));
  auto b = fetch_identity(client(), p.url(), std::string("tok"), std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (config::Identity{"u", "", "", "", "prov", "N"}));
  EXPECT_EQ(p.me_auth.front(), "Bearer tok");
}

// The config file and the keychain entry are written anew for each test. The keychain is shared
// with the stores through a shared_ptr, so a test can replace the entry behind a store that is
// already loaded, as another process would.
class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(home.dir() / "config.toml",
               "[profiles.work]\nplatform_url = \"" + p.url() +
                   "\"\n[profiles.work.identity]\nuser_id = \"user_1\"\nemail = \"a@b.c\"\nfirst_name = \"Ada\"\n"
                   "last_name = \"L\"\norganization_id = \"org_1\"\norganization_name = \"Acme\"\n");
    keychain->items["work"] = {R"({"access_token":"at_old","refresh_token":"rt_old"})", keychain->now};
  }
  // Loads a new store over the same config file and keychain. It has to run before
  // forbid_config_writes(), because a folder in place of config.toml cannot be read either.
  config::ProfileStore load() {
    auto s = config::ProfileStore::load(keychain);
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  // Any later write of config.toml fails: its name now belongs to a folder.
  void forbid_config_writes() {
    std::filesystem::remove(home.dir() / "config.toml");
    std::filesystem::create_directory(home.dir() / "config.toml");
  }
  std::string stored_secret() { return keychain->items.at("work").secret; }

  ConfigHome home;
  StandInPlatform p;
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
};

// The token reply repeats the identity in the config but has no organization name, so "Acme" must
// come from the profile. Success proves that config.toml was not written, since a write would have
// failed.
TEST_F(Refresh, AnUnchangedIdentityWritesNoConfigAndKeepsTheOrganisationName) {
  auto store = load();
  auto profile = store.resolve(std::string("work"));
  forbid_config_writes();
  p.token_replies = {{200, kTokenOk}};
  auto r = refresh_session_in(client(), store, profile, std::nullopt);
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(r->identity->organization_name, "Acme");
  EXPECT_EQ(stored_secret(), R"({"access_token":"at_new","refresh_token":"rt_new"})");
  EXPECT_EQ(p.token_forms.back(), "client_id=client_cli&grant_type=refresh_token&refresh_token=rt_old");
}

// The reply moves the user to org_2, so the identity has to be saved and that save fails. The new
// tokens must already be in the keychain by then: the old refresh token has been spent, and losing
// its replacement could force a new login.
TEST_F(Refresh, TokensStayStoredWhenTheIdentitySaveFails) {
  auto store = load();
  auto profile = store.resolve(std::string("work"));
  forbid_config_writes();
  p.token_replies = {{200, R"({"access_token":"at_new","refresh_token":"rt_new","organization_id":"org_2","user":{"id":"user_1"}})"}};
  auto r = refresh_session_in(client(), store, profile, std::string("org_2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(stored_secret(), R"({"access_token":"at_new","refresh_token":"rt_new"})");
  EXPECT_EQ(p.token_forms.back(),
            "client_id=client_cli&grant_type=refresh_token&refresh_token=rt_old&organization_id=org_2");
}

// The second call gets as far as the 503 reply, so the rejection before it did not remove the
// stored tokens. Only the start of that message is compared, as the rest describes the parse
// failure.
TEST_F(Refresh, RejectionsAndBlankRefreshTokens) {
  auto store = load();
  auto profile = store.resolve(std::string("work"));
  p.token_replies = {{400, R"({"error":"invalid_grant","error_description":"revoked"})"}, {503, "<html>"}};
  EXPECT_EQ(to_string(refresh_session_in(client(), store, profile, std::nullopt).error()),
            "session refresh was rejected: invalid_grant: revoked; run `korvex login --profile work`");
  EXPECT_TRUE(to_string(refresh_session_in(client(), store, profile, std::nullopt).error())
                  .starts_with("session refresh returned HTTP 503 Service Unavailable with an invalid response: "));

  // A refresh token of spaces counts as none. The number of posted forms must not change, which
  // shows that the refusal comes before any request.
  keychain->items["work"] = {R"({"access_token":"a","refresh_token":"  "})", keychain->now};
  auto blank_store = load();
  std::size_t sent = p.token_forms.size();
  EXPECT_EQ(to_string(refresh_session_in(client(), blank_store, profile, std::nullopt).error()),
            "profile \"work\" has no refresh token; run `korvex login --profile work`");
  EXPECT_EQ(p.token_forms.size(), sent);
}

// The first /v1/me call gets the queued 401, the token endpoint then hands out at_new, and the
// second call falls through to the server's default reply. The two Authorization headers show one
// renewal and one retry.
TEST_F(Refresh, VerifySessionRenewsOnceWhenTheAccessTokenIsRefused) {
  auto store = load();
  auto profile = store.resolve(std::string("work"));
  p.me_replies = {{401, R"({"error":{"message":"expired"}})"}};
  p.token_replies = {{200, kTokenOk}};
  std::optional<config::Identity> slot = profile.identity;
  auto r = verify_session(store, profile, slot);
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(p.me_auth, (std::vector<std::string>{"Bearer at_old", "Bearer at_new"}));
  EXPECT_EQ(slot->organization_name, "Acme");
}

// Two renewals meet at the credentials lock. The one that waited must look at the keychain again
// once it holds the lock, and use tokens that changed in the meantime instead of renewing. The
// queued token reply would succeed, so a needless renewal would show up as at_new.
TEST_F(Refresh, ARenewalByAnotherProcessWhileWaitingIsUsedAsItIs) {
  auto store = load();
  auto profile = store.resolve(std::string("work"));
  ASSERT_TRUE(store.credentials("work"));  // this command has read the old tokens already
  p.token_replies = {{200, kTokenOk}};
  // An optional lets the test choose when the lock is released, through reset().
  std::optional<config::CredentialsLock> other;  // another process, renewing
  other.emplace();
  ASSERT_TRUE(other->held());
  std::thread command([&] {
    auto r = refresh_session_in(client(), store, profile, std::nullopt);
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(r->credentials, (config::Credentials{"at_theirs", "rt_theirs"}));
    EXPECT_EQ(r->identity, profile.identity);
  });
  // The pause must be long enough for the command to have begun its renewal with the old tokens. A
  // swap made before that is the case of the next test, where a renewal is expected.
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the command now waits for the lock
  keychain->items["work"] = {R"({"access_token":"at_theirs","refresh_token":"rt_theirs"})", keychain->now};
  other.reset();
  command.join();
  EXPECT_TRUE(p.token_forms.empty());  // their refresh token was not spent again
  EXPECT_EQ(stored_secret(), R"({"access_token":"at_theirs","refresh_token":"rt_theirs"})");
}

// Unlike in the test above, nothing changes while the renewal runs, so it goes ahead. It must read
// the keychain afresh, because the tokens this store read earlier are out of date: rt_theirs is
// sent, not rt_old.
TEST_F(Refresh, TokensReplacedBeforeTheCommandStartedRenewingAreRenewed) {
  auto store = load();
  auto profile = store.resolve(std::string("work"));
  ASSERT_TRUE(store.credentials("work"));
  // Replaced by another process before this renewal began: the newest refresh token is the one to spend.
  keychain->items["work"] = {R"({"access_token":"at_theirs","refresh_token":"rt_theirs"})", keychain->now};
  p.token_replies = {{200, kTokenOk}};
  auto r = refresh_session_in(client(), store, profile, std::nullopt);
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(r->credentials.access_token, "at_new");
  EXPECT_EQ(p.token_forms.back(), "client_id=client_cli&grant_type=refresh_token&refresh_token=rt_theirs");
}

// The server would answer after 3 s and the interrupt comes at 200 ms. The bound of 1500 ms lies
// between the two, so it leaves room for a slow machine but still fails if the client waits for
// the answer.
TEST(HttpClientInterrupt, ARaisedInterruptAbandonsARequestThatGetsNoAnswer) {
  StandIn silent;
  silent.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    res.set_content("late", "text/plain");
  });
  silent.server.Get("/quick", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  // The client is given a pointer to this object, so it is declared first and outlives the client.
  korvex_cli::Interrupt interrupt;
  auto c = client();
  c.set_interrupt(&interrupt);
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    interrupt.raise();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = c.send(helpers::HttpRequest{helpers::HttpRequest::Method::Get, silent.url("/slow")});
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, because leaving the test with a joinable std::thread would end
  // the whole program.
  raiser.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "interrupted");
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // A request that must not be lost once sent is let finish.
  helpers::HttpRequest kept{helpers::HttpRequest::Method::Get, silent.url("/quick")};
  // The interrupt is still raised at this point, so only this flag lets the request through.
  kept.interruptible = false;
  auto done = c.send(kept);
  ASSERT_TRUE(done) << to_string(done.error());
  EXPECT_EQ(done->body, "ok");
}

}  // namespace
