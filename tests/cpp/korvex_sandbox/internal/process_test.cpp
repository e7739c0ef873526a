/*
 * Checks run(Command) with real programs: what it captures, how it reports exits, signals and time
 * limits, and which error it gives when nothing could be started. A program that ran and failed
 * still yields a result with success false; only a failed start yields an error.
 */
#include "korvex_sandbox/internal/process.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "korvex_sandbox/test_support.hpp"

namespace {

using namespace korvex_sandbox::internal;
using korvex_base::Duration;

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
  Command c("sh", {"-c", "printf out; printf err >&2; exit 3"});
  auto r = run(c);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->signal, std::nullopt);
}

TEST(Process, ProgramEndedByASignalReportsTheSignal) {
  // $$ is the shell's own process id, so the shell kills itself and leaves a signal but no exit
  // code.
  auto r = run(Command("sh", {"-c", "kill -9 $$"}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->exit_code, std::nullopt);
  EXPECT_EQ(r->signal, 9);
}

TEST(Process, ArgumentsReachTheProgramAsTheyStandWithoutAShell) {
  Command c("printf", {"%s|", "$HOME", "a b", "'q'", "; echo no"});
  auto r = run(c);
  ASSERT_TRUE(r && r->success);
  EXPECT_EQ(r->out, "$HOME|a b|'q'|; echo no|");
}

TEST(Process, RunsInTheGivenFolderWithTheGivenVariables) {
  korvex_sandbox::testkit::TempDir dir;
  korvex_sandbox::testkit::ScopedEnv inherited("KORVEX_PROCESS_TEST_INHERITED", "kept");
  korvex_sandbox::testkit::ScopedEnv replaced("KORVEX_PROCESS_TEST_REPLACED", "old");
  Command c("sh", {"-c", "pwd; echo $KORVEX_PROCESS_TEST_INHERITED $KORVEX_PROCESS_TEST_REPLACED"});
  c.cwd = dir.path();
  // Adds to the inherited environment instead of replacing it: one variable keeps "kept" while the
  // other changes from "old" to "new".
  c.env = {{"KORVEX_PROCESS_TEST_REPLACED", "new"}};
  auto r = run(c);
  ASSERT_TRUE(r && r->success);
  // The temporary folder may lie behind a symbolic link, so its canonical path is compared with
  // what pwd prints.
  EXPECT_EQ(r->out, std::filesystem::canonical(dir.path()).string() + "\nkept new\n");
}

TEST(Process, TimeLimitEndsTheProgramAndWhatItStarted) {
  // The background sleep inherits the output streams. If only the shell were ended, the sleep
  // could hold them open for 30 seconds and the bound of 10 seconds below would be missed.
  Command c("sh", {"-c", "sleep 30 & sleep 30; echo never"});
  c.time_limit = Duration::from_millis(300);
  auto start = std::chrono::steady_clock::now();
  auto r = run(c);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->out, "");
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(Process, MissingProgramIsNotFound) {
  auto r = run(Command("korvex-no-such-program-anywhere", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

TEST(Process, MissingWorkingFolderIsNotMistakenForAMissingProgram) {
  Command c("true", {});
  c.cwd = "/nonexistent/korvex-folder";
  auto r = run(c);
  ASSERT_FALSE(r);
  // Entering a missing folder would normally give the same "no such file" error as a missing
  // program, so run reports a different code that callers can tell apart.
  EXPECT_EQ(r.error(), std::errc::not_a_directory);
}

}  // namespace
