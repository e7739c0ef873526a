/*
 * Checks how an evaluation is followed: wait_for polls, prints a line when the status or the
 * counts have changed, pauses on the clock and asks again. "completed" ends it with 0, "failed" or
 * "cancelled" with 1, and a failing request with an error. Queued replies script the course of an
 * evaluation, and the fake clock records the pauses. The last test covers the printing of
 * warnings.
 */
#include "korvex_cli/platform/evaluation.hpp"

#include <gtest/gtest.h>

#include "korvex_cli/helpers/json_response.hpp"
#include "korvex_cli/platform/signed_in.hpp"

namespace {

using namespace korvex_cli;
using namespace korvex_cli_test;

class WaitFor : public SignedIn {
 protected:
  tl::expected<int, Error> wait(std::string id = "e1") {
    auto store = load();
    auto connected = platform::Platform::connect(store, std::nullopt);
    EXPECT_TRUE(connected);
    return run(platform::wait_for(*connected, id, out, plain, clock));
  }
  StringWriter out;
  FakeClock clock;
};

TEST_F(WaitFor, PrintsOnlyChangesPollingEveryTenSecondsUntilCompleted) {
  // Five replies give four lines, because the third equals the second. "Completed" with a capital
  // does not end the wait, so a fifth poll follows, and the four pauses fall between the polls
  // with none after the last.
  route("GET", "/v1/evaluations/e1",
        {{200, R"({"status":"queued"})"},
         {200, R"({"status":"running","progress":{"completedEpisodes":1,"totalEpisodes":10}})"},
         {200, R"({"status":"running","progress":{"completedEpisodes":1,"totalEpisodes":10}})"},
         {200, R"({"status":"Completed","progress":{"completedEpisodes":10,"totalEpisodes":10}})"},
         {200, R"({"status":"completed","progress":{"completedEpisodes":10,"totalEpisodes":10}})"}});
  auto status = wait();
  ASSERT_TRUE(status) << to_string(status.error());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(out.text, "queued  null/null episodes\nrunning  1/10 episodes\nCompleted  10/10 episodes\n"
                      "completed  10/10 episodes\n");
  EXPECT_EQ(out.flushes, 4);
  EXPECT_EQ(clock.sleeps, (std::vector<long long>{10, 10, 10, 10}));
}

TEST_F(WaitFor, FailedAndCancelledEndWithStatus1AtOnce) {
  for (const char* end : {"failed", "cancelled"}) {
    seen.clear();
    out.text.clear();
    // The outcome doubles as the id, giving each pass its own route. The absent total prints as
    // null beside the known count of 2.
    route("GET", "/v1/evaluations/" + std::string(end),
          {{200, std::string(R"({"status":")") + end + R"(","progress":{"completedEpisodes":2}})"}});
    auto status = wait(end);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(out.text, std::string(end) + "  2/null episodes\n");
  }
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(WaitFor, AFailingPollEndsTheWaitAndKeepsTheLinesPrinted) {
  // The 503 is not retried; it ends the wait as an error rather than as status 1.
  route("GET", "/v1/evaluations/e1", {{200, R"({"status":"running"})"}, {503, "busy"}});
  auto status = wait();
  ASSERT_FALSE(status);
  EXPECT_EQ(to_string(status.error()), "GET /v1/evaluations/e1 failed with HTTP 503 Service Unavailable: busy");
  EXPECT_EQ(out.text, "running  null/null episodes\n");
}

TEST_F(WaitFor, TheIdStaysOneSegmentAndServerTextCannotDriveTheTerminal) {
  // The first status hides a terminal escape in front of "completed"; it must neither end the wait
  // nor reach the output as a raw escape character.
  route("GET", "/v1/evaluations/.*", {{200, "{\"status\":\"\\u001b[2Jcompleted\"}"}, {200, R"({"status":"completed"})"}});
  auto status = wait("../admin");
  ASSERT_TRUE(status) << to_string(status.error());
  ASSERT_EQ(seen.size(), 2u);  // not finished: the status is not exactly "completed"
  EXPECT_EQ(seen[0].path, "/v1/evaluations/..%2Fadmin");
  EXPECT_EQ(out.text.find('\x1b'), std::string::npos);
}

TEST(WriteWarnings, OnlyStringsOfAWarningsArray) {
  StringWriter out;
  render::Style plain{false, false};
  auto doc = helpers::parse_json_document(R"({"warnings":["a",1,"b"]})");
  ASSERT_TRUE(platform::write_warnings(out, plain, *doc));
  EXPECT_EQ(out.text, "  warning: a\n  warning: b\n");
  out.text.clear();
  ASSERT_TRUE(platform::write_warnings(out, plain, *helpers::parse_json_document(R"({"warnings":"a"})")));
  EXPECT_TRUE(out.text.empty());
  render::Style color{true, true};
  ASSERT_TRUE(platform::write_warnings(out, color, *doc));
  // Colour covers just the label, not the text sent by the server.
  EXPECT_TRUE(out.text.starts_with("  " + color.yellow("warning:") + " a\n"));
}

}  // namespace
