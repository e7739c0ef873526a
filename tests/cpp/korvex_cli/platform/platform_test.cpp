/*
 * Checks the client that carries authenticated calls. Connecting picks the profile and renews its
 * token; get and post then send that token and return the reply as a parsed document. A 401 leads
 * to one further renewal and one repeat, and what still fails comes back as an error naming the
 * method and path. The SignedIn fixture provides the profile "work", its stored tokens and the
 * record of requests these tests read.
 */
#include "korvex_cli/platform/platform.hpp"

#include <gtest/gtest.h>

#include "korvex_base/json/writer.hpp"
#include "korvex_cli/helpers/json_response.hpp"
#include "korvex_cli/platform/signed_in.hpp"

namespace {

using namespace korvex_cli;
using namespace korvex_cli_test;
namespace json = korvex_base::json;

TEST(PathSegment, KeepsAnIdFromOutsideInsideOneSegment) {
  // Dots stay as they are inside a longer id, but "." and ".." alone are escaped, because URL
  // handling would resolve them as steps in the path. Other characters are escaped by their UTF-8
  // bytes, so the accented letter becomes %C3%A9.
  const std::pair<std::string, std::string> cases[] = {
      {"eval_1-a.b~c", "eval_1-a.b~c"}, {"../x", "..%2Fx"}, {"a?b#c", "a%3Fb%23c"},
      {"..", "%2E%2E"},                 {".", "%2E"},       {"a b/é", "a%20b%2F%C3%A9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::path_segment(in), out) << in;
}

class PlatformClient : public SignedIn {};

TEST_F(PlatformClient, ConnectWithoutPlatformSendsNothing) {
  write_text(home.dir() / "config.toml", "[profiles.bare]\n");
  auto store = load();
  auto connected = platform::Platform::connect(store, std::string("bare"));
  ASSERT_FALSE(connected);
  EXPECT_EQ(to_string(connected.error()), "profile \"bare\" has no configured platform");
  // The missing platform is noticed before a token is requested.
  EXPECT_TRUE(p.token_forms.empty());
}

TEST_F(PlatformClient, GetSendsTheRenewedTokenAndFormEncodedQueryInOrder) {
  route("GET", "/api/v1/evaluations", {{200, R"({"z":1,"a":true})"}});
  // This base URL has a path of its own, and requests must be appended to it, so the info route
  // below also sits under /api. The config has to be rewritten before load reads it.
  write_text(home.dir() / "config.toml", "[profiles.work]\nplatform_url = \"" + p.url() + "/api\"\n");
  p.server().Get("/api/v1/info", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"auth":{"cli":{"clientId":"c"},"tokenEndpoint":")" + p.url() + R"(/oauth/token"}})",
                    "application/json");
  });
  auto store = load();
  auto connected = platform::Platform::connect(store, std::string("work"));
  ASSERT_TRUE(connected) << to_string(connected.error());
  EXPECT_EQ(connected->access_token(), "at_new");
  EXPECT_EQ(connected->base_url(), p.url() + "/api");
  auto doc = connected->get("/v1/evaluations", {{"limit", "25"}, {"tag", "a:b"}, {"tag", "c d"}});
  ASSERT_TRUE(doc) << to_string(doc.error());
  EXPECT_EQ(json::to_compact(*doc), R"({"a":true,"z":1})");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "limit=25&tag=a%3Ab&tag=c+d");
  EXPECT_EQ(seen[0].authorization, "Bearer at_new");
  auto bare = connected->get("/v1/evaluations");
  ASSERT_TRUE(bare);
  EXPECT_EQ(seen[1].query, "");
}

TEST_F(PlatformClient, ARefusedTokenIsRenewedOnceAndTheCallRepeated) {
  // These replace the replies queued by the fixture. Connecting uses the first and the 401 the
  // second; the third must stay unused, which at_2 in the keychain confirms.
  p.token_replies = {{200, kTokenOk},
                     {200, R"({"access_token":"at_2","refresh_token":"rt_2"})"},
                     {200, R"({"access_token":"at_3","refresh_token":"rt_3"})"}};
  route("POST", "/v1/evaluations", {{401, "{}"}, {200, R"({"id":"e"})"}});
  auto store = load();
  auto connected = platform::Platform::connect(store, std::nullopt);
  ASSERT_TRUE(connected);
  auto doc = connected->post("/v1/evaluations", json::Value(json::Object{{"k", 1}}));
  ASSERT_TRUE(doc) << to_string(doc.error());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Bearer at_new");
  EXPECT_EQ(seen[1].authorization, "Bearer at_2");
  EXPECT_EQ(seen[1].body, R"({"k":1})");
  // The renewed pair is also stored, replacing the fixture's "at" and "rt", so a later load does
  // not start from the old tokens.
  EXPECT_EQ(keychain->items.at("work").secret, R"({"access_token":"at_2","refresh_token":"rt_2"})");
}

TEST_F(PlatformClient, AStillRefusedCallReportsTheStatus) {
  route("GET", "/v1/evaluations/x", {{401, R"({"error":{"message":"expired"}})"}});
  auto store = load();
  auto connected = platform::Platform::connect(store, std::nullopt);
  ASSERT_TRUE(connected);
  auto doc = connected->get("/v1/evaluations/x");
  ASSERT_FALSE(doc);
  EXPECT_EQ(to_string(doc.error()), "GET /v1/evaluations/x failed with HTTP 401 Unauthorized: expired");
  // The single queued 401 repeats, so the renewed token is refused as well. Two requests and then
  // an error show that the retry does not loop.
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(PlatformClient, AnUnreachablePlatformNamesThePathAndTheBaseOnly) {
  auto store = load();
  auto connected = platform::Platform::connect(store, std::nullopt);
  ASSERT_TRUE(connected);
  // Stopping the server after connecting lets the token renewal succeed, so the failure belongs to
  // the get itself. Its message leaves out the query.
  p.server().stop();
  auto doc = connected->get("/v1/evaluations/e1", {{"a", "b"}});
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().outermost(), "GET /v1/evaluations/e1: could not reach " + p.url());
}

}  // namespace
