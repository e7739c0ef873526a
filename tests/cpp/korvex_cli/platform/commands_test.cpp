#include "korvex_cli/platform/commands.hpp"

#include <gtest/gtest.h>

#include "korvex_cli/platform/signed_in.hpp"

namespace {

using namespace korvex_cli;
using namespace korvex_cli_test;

class EvalCommands : public SignedIn {
 protected:
  std::string request_file(const std::string& text = R"({"env":"x"})") {
    auto path = tmp.path() / "request.json";
    write_text(path, text);
    return path.string();
  }
  tl::expected<int, Error> submit(cli::EvalSubmitArgs args) {
    auto store = load();
    return run(platform::submit(store, args, out, plain, clock));
  }
  tl::expected<int, Error> list(cli::EvalListArgs args) {
    auto store = load();
    return platform::list(store, args, out, plain);
  }

  TempDir tmp;
  StringWriter out;
  FakeClock clock;
};

TEST_F(EvalCommands, SubmitWaitExitsByOutcome) {
  const std::pair<const char*, int> outcomes[] = {{"completed", 0}, {"failed", 1}, {"cancelled", 1}};
  std::vector<Reply> created;
  // Each id gets its own route that answers "running" first and the outcome second, so each wait
  // polls twice. The POST route is added once, after the loop, because its queue must hold all
  // three replies in the order of the submissions.
  for (int n = 0; n < 3; ++n) {
    std::string id = "eval_" + std::to_string(n);
    created.push_back({201, R"({"id":")" + id + R"(","warnings":["slow"]})"});
    route("GET", "/v1/evaluations/" + id,
          {{200, R"({"status":"running"})"}, {200, std::string(R"({"status":")") + outcomes[n].first + R"("})"}});
  }
  route("POST", "/v1/evaluations", created);
  for (int n = 0; n < 3; ++n) {
    const auto& [end, expected] = outcomes[n];
    std::string id = "eval_" + std::to_string(n);
    out.text.clear();
    // The flags after the file are preview and wait, and the last one asks for JSON output.
    auto status = submit({request_file(), false, true, {}, false});
    ASSERT_TRUE(status) << to_string(status.error());
    EXPECT_EQ(*status, expected) << end;
    // The replies carry no progress, so both counts print as null.
    EXPECT_EQ(out.text, "\u2713 Submitted " + id + "\n  https://dash.example/evaluations/" + id +
                            "\n  warning: slow\nrunning  null/null episodes\n" + end + "  null/null episodes\n");
  }
  EXPECT_EQ(seen.front().body, R"({"env":"x"})");
}

TEST_F(EvalCommands, SubmitJsonPrintsTheReplyThenFollowsIt) {
  route("POST", "/v1/evaluations", {{201, R"({"id":"e9","warnings":["w"]})"}});
  route("GET", "/v1/evaluations/e9", {{200, R"({"status":"completed"})"}});
  auto status = submit({request_file(), false, true, {}, true});
  ASSERT_TRUE(status);
  // The reply document takes the place of the check mark, link and warning lines, while the
  // progress line still follows as plain text.
  EXPECT_EQ(out.text, "{\n  \"id\": \"e9\",\n  \"warnings\": [\n    \"w\"\n  ]\n}\ncompleted  null/null episodes\n");
}

TEST_F(EvalCommands, SubmitReadsTheRequestBeforeAnyTraffic) {
  auto status = submit({(tmp.path() / "missing.json").string(), false, false, {}, false});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().outermost(), "reading " + (tmp.path() / "missing.json").string());
  // The missing file is noticed before the profile's token is renewed, hence no token request.
  EXPECT_TRUE(p.token_forms.empty());
}

TEST_F(EvalCommands, SubmitWithoutIdFailsBeforeAnyOutput) {
  route("POST", "/v1/evaluations", {{200, R"({"status":"queued"})"}});
  // The id is checked before printing in either output form. The single queued reply repeats for
  // the second pass.
  for (bool json : {false, true}) {
    auto status = submit({request_file(), false, false, {}, json});
    ASSERT_FALSE(status);
    EXPECT_EQ(to_string(status.error()), "submit response has no id");
  }
  EXPECT_TRUE(out.text.empty());
}

TEST_F(EvalCommands, PreviewPrintsCountEstimatesAndWarningsWithoutWaiting) {
  // The first call asks for preview and wait together, and preview wins: it returns 0 without
  // polling. The second reply has neither field, which gives a count of 0 and null estimates.
  route("POST", "/v1/evaluation-previews", {{200, R"({"workloads":[1],"estimates":{"b":2,"a":1.5}})"}, {200, "{}"}});
  ASSERT_EQ(*submit({request_file(), true, true, {}, false}), 0);
  EXPECT_EQ(out.text, "1 workloads\n{\n  \"a\": 1.5,\n  \"b\": 2\n}\n");
  out.text.clear();
  ASSERT_EQ(*submit({request_file(), true, false, {}, false}), 0);
  EXPECT_EQ(out.text, "0 workloads\nnull\n");
}

TEST_F(EvalCommands, ListSendsTheQueryInOrder) {
  route("GET", "/v1/evaluations", {{200, R"({"items":[]})"}});
  ASSERT_EQ(*list({std::string("running"), {"k:v"}, std::string("a b"), 25, {}, false}), 0);
  ASSERT_EQ(*list({}), 0);
  ASSERT_EQ(seen.size(), 2u);
  // The order is fixed by the command, with limit first and tags last, not by the order of the
  // arguments. Default arguments still send limit=25 and leave out the unset filters.
  EXPECT_EQ(seen[0].query, "limit=25&status=running&q=a+b&tag=k%3Av");
  EXPECT_EQ(seen[1].query, "limit=25");
  EXPECT_EQ(out.text, "no evaluations\nno evaluations\n");
}

TEST_F(EvalCommands, ATagWithoutColonFailsAfterTheRefreshBeforeTheListing) {
  route("GET", "/v1/evaluations", {{200, R"({"items":[]})"}});
  // ":x" and "x:" pass because they contain a colon, even with one side empty; "team" is what
  // stops the command.
  auto status = list({std::nullopt, {":x", "x:", "team"}, std::nullopt, 25, {}, false});
  ASSERT_FALSE(status);
  EXPECT_EQ(to_string(status.error()), "--tag takes key:value, got \"team\"");
  EXPECT_EQ(p.token_forms.size(), 1u);
  EXPECT_TRUE(seen.empty());
}

TEST_F(EvalCommands, ListRowsAndTheMoreHint) {
  // A name that is not a string falls back to the evaluation label: the first row keeps "n" over
  // "l", the second has 3 and shows "lab", and the third has neither. A nextCursor of false is
  // still enough to print the hint.
  route("GET", "/v1/evaluations",
        {{200, R"({"items":[{"id":"e1","status":"completed","progress":{"completedEpisodes":10,"totalEpisodes":10},)"
               R"("name":"n","metadata":{"evaluationLabel":"l"}},)"
               R"({"id":"e2","status":"a-status-longer","name":3,"metadata":{"evaluationLabel":"lab"}},)"
               R"({"status":"running"}],"nextCursor":false})"}});
  ASSERT_EQ(*list({}), 0);
  // The slash normally stands 20 characters after the start of the status: 9 + 9 + 2 for
  // "completed". A status over 12 characters is not cut but pushes the rest along, so 15
  // characters put the slash at 15 + 4 + 4 = 23.
  EXPECT_EQ(out.text, "e1  completed         10/10      n\n"
                      "e2  a-status-longer    null/null    lab\n"
                      "?  running         null/null    \n"
                      "more: raise --limit or narrow the filter\n");
}

TEST_F(EvalCommands, ListColumnsCountCharactersNotBytes) {
  route("GET", "/v1/evaluations",
        {{200, R"({"items":[{"id":"e1","status":"échoué",)"
               R"("progress":{"completedEpisodes":1,"totalEpisodes":2},"name":"n"},)"
               R"({"id":"e2","status":"running","progress":{"completedEpisodes":1,"totalEpisodes":2},"name":"n"}]})"}});
  ASSERT_EQ(*list({}), 0);
  // Both status cells are 12 characters wide, so the counts line up.
  EXPECT_EQ(out.text, "e1  \u00e9chou\u00e9" + std::string(13, ' ') + "1/2" + std::string(7, ' ') + "n\n" +
                          "e2  running" + std::string(12, ' ') + "1/2" + std::string(7, ' ') + "n\n");
}

TEST_F(EvalCommands, CancelAndGet) {
  route("POST", "/v1/evaluations/[^/]+/cancellations", {{200, "{}"}});
  route("GET", "/v1/evaluations/e1", {{200, R"({"b":[],"a":{}})"}});
  auto store = load();
  ASSERT_EQ(*platform::cancel(store, {"e 1", {}}, out, plain), 0);
  ASSERT_EQ(*platform::get(store, {"e1", {}}, out), 0);
  EXPECT_EQ(out.text, "\u2713 e 1 is cancelling\n{\n  \"a\": {},\n  \"b\": []\n}\n");
  // The blank is escaped in the path, while the printed line shows the id as it was given.
  EXPECT_EQ(seen[0].path, "/v1/evaluations/e%201/cancellations");
  EXPECT_EQ(seen[0].body, "{}");
}

}  // namespace
