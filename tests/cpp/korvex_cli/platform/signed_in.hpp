// A profile "work" signed in to a stand-in platform, whose evaluation routes
// a test adds and whose every request is recorded with its bearer token.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "korvex_cli/auth/stand_in_platform.hpp"
#include "korvex_cli/config/fake_keychain.hpp"
#include "korvex_cli/config/profile_store.hpp"
#include "korvex_cli/render/style.hpp"
#include "korvex_cli/test_support.hpp"

namespace korvex_cli_test {

struct Seen {
  std::string method;
  std::string path;
  std::string query;  // as sent, without "?"
  std::string authorization;
  std::string body;
};

class SignedIn : public ::testing::Test {
 protected:
  SignedIn() {
    write_text(home.dir() / "config.toml",
               "default_profile = \"work\"\n[profiles.work]\nplatform_url = \"" + p.url() + "\"\n");
    keychain->items["work"] = {R"({"access_token":"at","refresh_token":"rt"})", keychain->now};
    for (int i = 0; i < 8; ++i) p.token_replies.push_back({200, kTokenOk});
  }

  korvex_cli::config::ProfileStore load() {
    auto s = korvex_cli::config::ProfileStore::load(keychain);
    EXPECT_TRUE(s);
    return std::move(*s);
  }

  // Serves `replies` in turn on `method` `pattern` (the last one repeats) and records each request.
  void route(const std::string& method, const std::string& pattern, std::vector<Reply> replies) {
    auto handler = [this, queue = std::make_shared<std::deque<Reply>>(replies.begin(), replies.end()), method](
                       const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      std::string query;
      if (auto q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
      std::string path = req.target.substr(0, req.target.find('?'));
      seen.push_back({method, path, query, req.get_header_value("Authorization"), req.body});
      Reply r = queue->front();
      if (queue->size() > 1) queue->pop_front();
      res.status = r.status;
      res.set_content(r.body, "application/json");
    };
    if (method == "GET") {
      p.server().Get(pattern, handler);
    } else {
      p.server().Post(pattern, handler);
    }
  }

  ConfigHome home;
  StandInPlatform p;
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  korvex_cli::render::Style plain{false, false};
  std::mutex mu;
  std::vector<Seen> seen;
};

}  // namespace korvex_cli_test
