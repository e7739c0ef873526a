/*
 * Runs internal::run_git against small shell scripts that stand in for git, one for each way a run
 * can end: too late, with a failure, or with output.
 */
#include "korvex_sandbox/internal/git.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "korvex_sandbox/test_support.hpp"

namespace {

using namespace korvex_sandbox;
using korvex_base::Duration;

// In the order given, these are the texts for a git that can't be started, one that exits with a
// failure and one that runs out of time. The last two are completed by run_git.
const internal::GitFailureTexts kTexts{"failed to query u; is git installed?", "git ls-remote failed for u",
                                       "git ls-remote for u"};

// A stand-in git first on the search path, running `body`.
class FakeGit {
 public:
  explicit FakeGit(const std::string& body) {
    testkit::write_file(dir_.path() / "git", "#!/bin/sh\n" + body + "\n");
    ::chmod((dir_.path() / "git").c_str(), 0755);
  }

 private:
  // Must stay above path_, whose initializer reads this folder's path; members are initialized in
  // the order they are declared.
  testkit::TempDir dir_;
  testkit::ScopedEnv path_{"PATH", dir_.path().string() + ":/usr/bin:/bin"};
};

TEST(RunGit, StalledGitEndsAtItsTimeLimit) {
  FakeGit git("sleep 30");
  auto r = internal::run_git({"ls-remote"}, kTexts, Duration::from_millis(200));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "git ls-remote for u did not finish within 200ms");
}

TEST(RunGit, FailedRunShowsItsTrimmedStandardError) {
  FakeGit git("echo '  fatal: repository not found  ' >&2; exit 128");
  auto r = internal::run_git({"ls-remote"}, kTexts, Duration::from_secs(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "git ls-remote failed for u: fatal: repository not found");
}

TEST(RunGit, SuccessfulRunGivesItsOutput) {
  // Prints each argument followed by a blank, which is why the expected output ends in one.
  FakeGit git("printf '%s ' \"$@\"");
  auto r = internal::run_git({"ls-remote", "--", "u", "HEAD"}, kTexts, Duration::from_secs(10));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->out, "ls-remote -- u HEAD ");
}

}  // namespace
