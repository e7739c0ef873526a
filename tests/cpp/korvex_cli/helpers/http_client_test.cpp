#include "korvex_cli/helpers/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "korvex_cli/helpers/json_response.hpp"
#include "korvex_cli/run_support.hpp"

namespace {

using namespace korvex_cli::helpers;

using korvex_cli_test::StandIn;

HttpClient client() {
  auto c = http_client();
  EXPECT_TRUE(c);
  return *c;
}

TEST(GetJson, AServerErrorShowsStatusPhraseAndTheServersMessage) {
  StandIn s;
  s.server.Get("/v1/evaluations", [](const httplib::Request&, httplib::Response& res) {
    // The error text joins the caller's label, the status with its phrase, and the message taken
    // from the JSON body.
    res.status = 500;
    res.set_content(R"({"error":{"message":"quota exceeded"}})", "application/json");
  });
  auto r = get_json(client(), s.url("/v1/evaluations"), std::nullopt, "GET /v1/evaluations");
  ASSERT_FALSE(r);
  EXPECT_EQ(korvex_cli::to_string(r.error()),
            "GET /v1/evaluations failed with HTTP 500 Internal Server Error: quota exceeded");
}

TEST(GetJson, SendsTheBearerTokenOnlyWhenGiven) {
  StandIn s;
  s.server.Get("/v1/me", [](const httplib::Request& req, httplib::Response& res) {
    // Echoes the header back in the body, so the test can see what was sent; "none" stands for no
    // header.
    std::string auth = req.has_header("Authorization") ? req.get_header_value("Authorization") : "none";
    res.set_content("{\"auth\":\"" + auth + "\"}", "application/json");
  });
  auto with = get_json(client(), s.url("/v1/me"), std::string("tok"), "fetching identity");
  ASSERT_TRUE(with) << korvex_cli::to_string(with.error());
  EXPECT_EQ(*with->find("auth")->as_string(), "Bearer tok");
  auto without = get_json(client(), s.url("/v1/me"), std::nullopt, "fetching identity");
  EXPECT_EQ(*without->find("auth")->as_string(), "none");
}

TEST(HttpClient, RedirectsAreFollowedWithoutTheAuthorizationHeader) {
  StandIn s;
  // The redirect stays on the same server, and the token must still not be sent to the new
  // address.
  s.server.Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", 307); });
  s.server.Get("/new", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.has_header("Authorization") ? R"({"auth":true})" : R"({"auth":false})", "application/json");
  });
  auto r = get_json(client(), s.url("/old"), std::string("secret"), "GET /old");
  ASSERT_TRUE(r) << korvex_cli::to_string(r.error());
  EXPECT_EQ(*r->find("auth")->as_bool(), false);
}

TEST(HttpClient, A303AfterAPostContinuesAsAGetWithoutTheBody) {
  StandIn s;
  s.server.Post("/token", [](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.body, "a=b");
    EXPECT_EQ(req.get_header_value("Content-Type"), "application/x-www-form-urlencoded");
    // Status 303 tells the client to fetch the new address with GET, which is why only a GET
    // handler exists for "/done".
    res.set_redirect("/done", 303);
  });
  s.server.Get("/done", [](const httplib::Request& req, httplib::Response& res) {
    // Answers "true" only if the form body was not carried over to the second request.
    res.set_content(req.body.empty() ? "true" : "false", "application/json");
  });
  HttpRequest req;
  req.method = HttpRequest::Method::Post;
  req.url = s.url("/token");
  req.content_type = "application/x-www-form-urlencoded";
  req.body = "a=b";
  auto r = client().send(req);
  ASSERT_TRUE(r) << korvex_cli::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "true");
}

TEST(HttpClient, EndlessRedirectsStop) {
  StandIn s;
  // Redirects to itself forever, so only the client's own limit of 10 can end the request.
  s.server.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  auto r = get_json(client(), s.url("/loop"), std::nullopt, "GET /loop");
  ASSERT_FALSE(r);
  EXPECT_EQ(korvex_cli::to_string(r.error()), "GET /loop: could not reach " + s.url("/loop") + ": more than 10 redirects");
}

TEST(HttpClient, SubdomainsOfLocalhostArePinnedToLoopback) {
  StandIn s;
  s.server.Get("/v1/info", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  // The name must reach the loopback stand-in whatever a resolver would say of it.
  std::string url = "http://korvex-test.localhost:" + std::to_string(s.port()) + "/v1/info";
  auto r = get_json(client(), url, std::nullopt, "GET /v1/info");
  ASSERT_TRUE(r) << korvex_cli::to_string(r.error());
}

TEST(HttpClient, NoResponseIsACouldNotReachError) {
  int port = 0;
  {
    StandIn s;
    port = s.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/info";
  auto r = get_json(client(), url, std::nullopt, "GET /v1/info");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "GET /v1/info: could not reach " + url);
  // Two links: the could-not-reach context and the underlying cause.
  EXPECT_EQ(r.error().chain().size(), 2u);

  // Text that is not a URL and schemes other than HTTP fail with the same wording as a dead
  // server, quoting the address as it was given.
  for (const char* bad : {"not a url", "file:///etc/passwd", "ftp://127.0.0.1/"}) {
    auto refused = get_json(client(), bad, std::nullopt, "GET");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().outermost(), std::string("GET: could not reach ") + bad);
  }
}

}  // namespace
