/*
 * Tests listing the user's organizations and switching between them, starting from a signed-in
 * profile. Replies are set per route or queued for the account lookup, and a command is judged by
 * its output, the requests it sent and the state it saved. A switch counts as done when the
 * platform's account reply names the requested organization, not when the token request succeeds.
 */
#include "korvex_cli/auth/org_commands.hpp"

#include <gtest/gtest.h>

#include "korvex_cli/platform/signed_in.hpp"

namespace {

using namespace korvex_cli;
using namespace korvex_cli_test;

class OrgCommands : public SignedIn {
 protected:
  StringWriter out;
};

TEST_F(OrgCommands, ListMarksEveryActiveRowInTheServersOrder) {
  // Two rows are active, and both get the mark. A missing registry namespace and an empty one both
  // read as not provisioned, and the row without a name leaves its place blank, hence the two
  // spaces before org_2.
  route("GET", "/v1/me/organizations",
        {{200, R"({"organizations":[{"name":"Zed","providerId":"org_z","registryNamespace":"zed","active":true},)"
               R"({"name":"Acme","providerId":"org_1","active":false},)"
               R"({"providerId":"org_2","registryNamespace":"","active":true}]})"}});
  auto store = load();
  ASSERT_TRUE(auth::org_list(store, {}, out, plain));
  EXPECT_EQ(out.text, "Organizations\n"
                      "  \u25CF Zed org_z  registry zed\n"
                      "    Acme org_1  not provisioned\n"
                      "  \u25CF  org_2  not provisioned\n"
                      "\n  Switch with korvex org switch <org_id>.\n");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer at_new");
}

TEST_F(OrgCommands, ListWithNoOrganisationsAndAFailingPlatform) {
  // The first reply answers the first listing, the second the next one.
  route("GET", "/v1/me/organizations", {{200, R"({"organizations":[]})"}, {500, "down"}});
  auto store = load();
  ASSERT_TRUE(auth::org_list(store, {}, out, plain));
  EXPECT_EQ(out.text, "Organizations\n\n  Switch with korvex org switch <org_id>.\n");
  auto failed = auth::org_list(store, {}, out, plain);
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_string(failed.error()), "listing organizations failed with HTTP 500 Internal Server Error: down");
}

TEST_F(OrgCommands, SwitchAsksForTheOrganisationAndRecordsIt) {
  // One account reply for each switch. The second has no name, so its message shows the bare id.
  p.me_replies = {{200, R"({"subject":{"id":"user_1"},"organization":{"id":"org_2","name":"Beta"}})"},
                  {200, R"({"subject":{"id":"user_1"},"organization":{"id":"org_3"}})"}};
  auto store = load();
  ASSERT_TRUE(auth::org_switch(store, "org_2", {}, out, plain));
  EXPECT_NE(p.token_forms.back().find("organization_id=org_2"), std::string::npos);
  ASSERT_TRUE(auth::org_switch(store, "org_3", {}, out, plain));
  EXPECT_EQ(out.text, "\u2713 Profile \"work\" now uses Beta (org_2)\n\u2713 Profile \"work\" now uses org_3\n");
  auto again = load();
  EXPECT_EQ(again.config().profiles.at("work").identity->organization_id, "org_3");
}

TEST_F(OrgCommands, SwitchToAnOrganisationThePlatformRefusesNamesBoth) {
  auto store = load();
  auto r = auth::org_switch(store, "org_x", {}, out, plain);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()),
            "the platform kept \"org_1\" active; is \"org_x\" an organization you belong to?");
  // The platform still answers with org_1, so the mismatch is reported as an error and no success
  // line is printed.
  EXPECT_TRUE(out.text.empty());
  EXPECT_EQ(keychain->items.at("work").secret, R"({"access_token":"at_new","refresh_token":"rt_new"})");
}

}  // namespace
