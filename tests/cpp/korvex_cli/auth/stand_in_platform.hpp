// A stand-in platform and identity service on loopback: /v1/info, the
// device-authorization and token endpoints, and /v1/me, with scripted token
// replies and a record of every form posted.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "korvex_cli/run_support.hpp"

namespace korvex_cli_test {

struct Reply {
  int status;
  std::string body;
};

// The handlers run on the server's threads and take mu before they touch the queues or the
// records. They also capture this, so the object must stay where it is; the mutex member already
// rules out copying and moving.
class StandInPlatform {
 public:
  StandInPlatform() {
    // The endpoint URLs are built on each request from the server's own address, so they point
    // back to this object.
    s.server.Get("/v1/info", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"urls":{"app":"x","dashboard":"https://dash.example"},"auth":{"cli":{"clientId":"client_cli"},"deviceAuthorizationEndpoint":")" +
                          s.url("/oauth/device") + R"(","tokenEndpoint":")" + s.url("/oauth/token") + R"("}})",
                      "application/json");
    });
    s.server.Post("/oauth/device", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      device_forms.push_back(req.body);
      res.set_content(device_body, "application/json");
    });
    s.server.Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      token_forms.push_back(req.body);
      // With the script used up the answer is "still pending", so a client goes on polling until
      // its code expires. The reply is copied before pop_front() destroys the original.
      Reply r = token_replies.empty() ? Reply{400, R"({"error":"authorization_pending"})"} : token_replies.front();
      if (!token_replies.empty()) token_replies.pop_front();
      res.status = r.status;
      res.set_content(r.body, "application/json");
    });
    s.server.Get("/v1/me", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      me_auth.push_back(req.get_header_value("Authorization"));
      // Queued replies come first, then me_default for each later call.
      Reply r = me_replies.empty() ? me_default : me_replies.front();
      if (!me_replies.empty()) me_replies.pop_front();
      res.status = r.status;
      res.set_content(r.body, "application/json");
    });
  }

  std::string url() const { return s.url(); }
  // More routes, added before the first request of a test.
  httplib::Server& server() { return s.server; }

  std::mutex mu;
  // It names no interval, so a client has to use its own default.
  std::string device_body =
      R"({"device_code":"dev_1","user_code":"ABCD-EFGH","verification_uri":"https://id.example/device","verification_uri_complete":"https://id.example/device?c=ABCD","expires_in":900})";
  std::deque<Reply> token_replies;
  std::deque<Reply> me_replies;
  Reply me_default{200, R"({"subject":{"id":"user_1"},"organization":{"id":"org_1","name":"Acme"}})"};
  std::vector<std::string> device_forms;
  std::vector<std::string> token_forms;
  std::vector<std::string> me_auth;

 private:
  // Declared last and so destroyed first, while the queues and records its handlers use still
  // exist.
  StandIn s;
};

// Names the same user and organization as me_default, but gives no organization name.
inline const char* kTokenOk =
    R"({"access_token":"at_new","refresh_token":"rt_new","organization_id":"org_1","user":{"id":"user_1","email":"a@b.c","first_name":"Ada","last_name":"L"}})";

}  // namespace korvex_cli_test
