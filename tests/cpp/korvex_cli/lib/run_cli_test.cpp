/*
 * Runs whole command lines in-process and checks the exit status together with the text on both
 * writers. Usage mistakes end with 2, failed commands with 1 and an interrupt with 130; some write
 * failures come back as an error instead of a status. The fixture supplies the config home and
 * pins the environment, and the interrupt tests add a local server and a second thread that raises
 * the interrupt while the command is still busy.
 */
#include "korvex_cli/lib/run_cli.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "korvex_cli/auth/stand_in_platform.hpp"
#include "korvex_cli/run_support.hpp"
#include "korvex_cli/test_support.hpp"

namespace {

using namespace korvex_cli_test;

struct Run {
  // The error side carries a write failure that run_cli passes up instead of turning it into an
  // exit status.
  tl::expected<int, korvex_cli::Error> status;
  StringWriter out;
  StringWriter err;
};

// Runs one command line to its end and returns the status with both outputs. The fail flags have
// to be set before the run starts, and tty is passed for both terminal arguments.
std::unique_ptr<Run> run_words(std::vector<std::string> words, bool tty = false, bool fail_out = false,
                               bool fail_err = false) {
  auto r = std::make_unique<Run>();
  r->out.fail = fail_out;
  r->err.fail = fail_err;
  r->status = run(korvex_cli::lib::run_cli(std::move(words), r->out, r->err, tty, tty));
  return r;
}

class RunCli : public ::testing::Test {
 protected:
  ConfigHome home;
  // TERM is set and NO_COLOR removed so that a run with tty true is coloured whatever the calling
  // shell exports. With KORVEX_PROFILE removed, the profile named in the expected messages is
  // "default".
  ScopedEnv term{"TERM", "xterm"};
  ScopedEnv no_color{"NO_COLOR", std::nullopt};
  ScopedEnv profile{"KORVEX_PROFILE", std::nullopt};
  // The array is never closed, so the file does not parse, and a command that reads it reveals
  // this with an error starting "parsing config".
  void break_config() { write_text(home.dir() / "config.toml", "default_profile = [\n"); }
};

TEST_F(RunCli, NoArgumentsIsHelpOnStderrWithStatus2) {
  auto r = run_words({});
  EXPECT_EQ(*r->status, 2);
  EXPECT_TRUE(r->out.text.empty());
  EXPECT_NE(r->err.text.find("whoami"), std::string::npos);
  EXPECT_EQ(r->err.text.find("viewtest"), std::string::npos);
}

TEST_F(RunCli, HelpAndVersionGoToStdoutWithStatus0) {
  auto help = run_words({"--help"}, true);
  EXPECT_EQ(*help->status, 0);
  EXPECT_NE(help->out.text.find("login"), std::string::npos);
  // Help carries no colour escapes, although this run claims to be on a terminal.
  EXPECT_EQ(help->out.text.find('\x1b'), std::string::npos);
  auto version = run_words({"--version"});
  EXPECT_EQ(*version->status, 0);
  EXPECT_EQ(version->out.text, "korvex 0.1.0-rc.10\n");
}

TEST_F(RunCli, UsageErrorsNeverReadTheConfig) {
  break_config();
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"bogus"}, {"--profile", "x", "whoami"}, {"token", "--json", "--json"}}) {
    auto r = run_words(words);
    EXPECT_EQ(*r->status, 2);
    EXPECT_EQ(r->err.text.find("parsing config"), std::string::npos) << r->err.text;
    EXPECT_TRUE(r->out.text.empty());
  }
}

TEST_F(RunCli, ABadConfigIsOneErrorLineAndStatus1ButVersionStillRuns) {
  break_config();
  auto r = run_words({"whoami"}, true);
  EXPECT_EQ(*r->status, 1);
  EXPECT_TRUE(r->err.text.starts_with("\x1b[1;31mError:\x1b[0m parsing config ")) << r->err.text;
  EXPECT_EQ(std::count(r->err.text.begin(), r->err.text.end(), '\n'), 1);

  auto v = run_words({"version"});
  EXPECT_EQ(*v->status, 0);
  EXPECT_TRUE(v->out.text.starts_with("Korvex CLI\n  Version       0.1.0-rc.10\n")) << v->out.text;
}

TEST_F(RunCli, WhoamiSignedOutIsStatus1WithNothingOnStderr) {
  auto r = run_words({"whoami"});
  EXPECT_EQ(*r->status, 1);
  EXPECT_TRUE(r->err.text.empty());
  EXPECT_NE(r->out.text.find("  Run korvex login to sign in.\n"), std::string::npos) << r->out.text;
}

TEST_F(RunCli, FailingWritersEndTheRun) {
  // A failed write to stdout is reported on stderr with status 1. When stderr fails as well there
  // is nowhere left to report, so the error itself is returned. Help returns its write error
  // directly and leaves stderr empty even though that writer works.
  auto version = run_words({"version"}, false, true);
  EXPECT_EQ(*version->status, 1);
  EXPECT_EQ(version->err.text, "Error: Broken pipe (os error 32)\n");
  auto both = run_words({"version"}, false, true, true);
  ASSERT_FALSE(both->status);
  auto help = run_words({"--help"}, false, true);
  ASSERT_FALSE(help->status);
  EXPECT_TRUE(help->err.text.empty());
}

TEST_F(RunCli, TheSecondHalfOfTheCommandsAreDispatched) {
  auto list = run_words({"profile", "list"});
  EXPECT_EQ(*list->status, 0);
  EXPECT_FALSE(list->out.text.empty());
  EXPECT_TRUE(list->err.text.empty());

  TempDir tmp;
  std::string missing = (tmp.path() / "missing.json").string();
  // Each command is recognised by its own first failure, so no server is needed. The submit row
  // also fixes an order: the missing file is reported although the profile has no platform either.
  for (const auto& [words, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"eval", "submit", missing}, "Error: reading " + missing + ": No such file or directory (os error 2)\n"},
           {{"token"}, "Error: profile \"default\" has no configured platform\n"},
           {{"org", "list"}, "Error: profile \"default\" has no configured platform\n"},
           {{"registry", "login"}, "Error: profile \"default\" has no configured platform; run `korvex login`\n"},
           {{"profile", "use", "nope"},
            "Error: no profile named \"nope\"; run `korvex login --profile <name>` to create it\n"}}) {
    auto r = run_words(words);
    EXPECT_EQ(*r->status, 1);
    EXPECT_EQ(r->err.text, message);
    EXPECT_TRUE(r->out.text.empty());
  }
}

TEST_F(RunCli, AnInterruptEndsALongWaitAtOnceWithStatus130AndNoErrorLine) {
  // Removing these two variables keeps a desktop session bus out of the run, whose tokens are in
  // the credentials.json written below.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  StandInPlatform p;
  p.token_replies = {{200, kTokenOk}};
  p.server().Get("/v1/evaluations/e1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"running","progress":{"completedEpisodes":1,"totalEpisodes":4}})", "application/json");
  });
  write_text(home.dir() / "config.toml", "[profiles.default]\nplatform_url = \"" + p.url() + "\"\n");
  write_text(home.dir() / "credentials.json", R"({"default":{"access_token":"at","refresh_token":"rt"}})");

  korvex_cli::Interrupt interrupt;
  StringWriter out;
  StringWriter err;
  std::thread user([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // into the ten-second pause between polls
    interrupt.raise();
  });
  const auto start = std::chrono::steady_clock::now();
  auto status = run(korvex_cli::lib::run_cli({"eval", "wait", "e1"}, out, err, false, false,
                                             korvex_cli::auth::system_clock(), interrupt));
  const auto took = std::chrono::steady_clock::now() - start;
  // The join has to come before the assertions: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  user.join();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 130);
  // The raise comes after 0.7 seconds and the pause lasts ten, so finishing within three shows
  // that the sleep itself was cut short.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(out.text, "running  1/4 episodes\n");
  EXPECT_EQ(err.text, "");
}

TEST_F(RunCli, AnInterruptAbandonsARequestThatGetsNoAnswerAndPrintsNoReport) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  StandIn silent;
  silent.server.Get("/v1/me", [](const httplib::Request&, httplib::Response& res) {
    // The answer is held back for 3 seconds and the interrupt comes at 0.3, so a run that ends
    // within 1.5 seconds cannot have waited for the reply.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    res.set_content("{}", "application/json");
  });
  write_text(home.dir() / "config.toml", "[profiles.default]\nplatform_url = \"" + silent.url() + "\"\n");
  write_text(home.dir() / "credentials.json", R"({"default":{"access_token":"at","refresh_token":"rt"}})");

  korvex_cli::Interrupt interrupt;
  StringWriter out;
  StringWriter err;
  std::thread user([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    interrupt.raise();
  });
  const auto start = std::chrono::steady_clock::now();
  auto status = run(korvex_cli::lib::run_cli({"whoami"}, out, err, false, false, korvex_cli::auth::system_clock(),
                                             interrupt));
  const auto took = std::chrono::steady_clock::now() - start;
  user.join();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 130);
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(err.text, "");
}

TEST_F(RunCli, WithoutAnInterruptTheSameRunStillReportsErrors) {
  // An interrupt that is passed in but not raised must leave the ordinary outcome alone, here
  // status 1 and the usual error line.
  korvex_cli::Interrupt interrupt;
  StringWriter out;
  StringWriter err;
  auto status = run(korvex_cli::lib::run_cli({"eval", "wait", "e1"}, out, err, false, false,
                                             korvex_cli::auth::system_clock(), interrupt));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(err.text, "Error: profile \"default\" has no configured platform\n");
}

}  // namespace
