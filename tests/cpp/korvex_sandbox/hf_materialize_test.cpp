/*
 * Checks materialize_source, which clones a Hub repository, checks out one revision and leaves a
 * plain folder holding env.py and no .git. Most tests run the real git against the local HubRepo;
 * the others put a recording script or nothing at all on PATH, to see how git is called or that a
 * refusal comes before it.
 */
#include "korvex_sandbox/hf_materialize.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "korvex_sandbox/hf_test_repo.hpp"
#include "korvex_sandbox/test_support.hpp"

namespace {

using namespace korvex_sandbox;
namespace fs = std::filesystem;

// A file that can't be opened reads as empty text, so a missing file shows up as a failed
// comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(MaterializeSource, FillsTheFolderWithTheWorkTreeAtTheCommitWithoutGitMetadata) {
  testkit::HubRepo hub;
  testkit::TempDir build;
  fs::path dest = build.path() / "source";
  // The destination already exists with a leftover file. The call must succeed all the same and
  // must not mix old files into the new tree.
  testkit::write_file(dest / "stale.txt", "from an earlier attempt");

  auto r = materialize_source("org/envs", hub.first_commit, dest);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(read_file(dest / "env.py"), "ENV = 1\n");
  EXPECT_FALSE(fs::exists(dest / "README.md"));  // added only by the later commit
  EXPECT_FALSE(fs::exists(dest / ".git"));
  EXPECT_FALSE(fs::exists(dest / "stale.txt"));
}

TEST(MaterializeSource, RepositoryWithoutEnvPyIsRefused) {
  testkit::HubRepo hub;
  testkit::TempDir build;
  // org/noenv holds only main.py, so clone and checkout both succeed and the missing env.py is the
  // one thing left to refuse.
  auto r = materialize_source("org/noenv", "HEAD", build.path() / "source");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "hf://org/noenv must contain env.py at the repository root");
}

TEST(MaterializeSource, FailedCloneAndCheckoutCarryGitsMessage) {
  testkit::HubRepo hub;
  testkit::TempDir build;
  auto absent = materialize_source("org/absent", "HEAD", build.path() / "a");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().outermost().starts_with("git clone failed for https://huggingface.co/org/absent: "))
      << absent.error().outermost();

  // Forty f's have the form of a commit but name none in this repository, so the clone works and
  // the error comes from the checkout.
  auto bad = materialize_source("org/envs", std::string(40, 'f'), build.path() / "b");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().outermost().starts_with("git checkout failed for " + std::string(40, 'f') + ": "))
      << bad.error().outermost();
}

TEST(MaterializeSource, RevisionNeverReachesGitAsAnOption) {
  testkit::TempDir empty;
  testkit::ScopedEnv path("PATH", empty.path().string());  // any git run would fail differently
  auto r = materialize_source("org/envs", "--orphan=x", empty.path() / "source");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "revision must not start with '-': '--orphan=x'");
}

TEST(MaterializeSource, CloneAndCheckoutBothSkipLargeFileDownloads) {
  // A stand-in git that records what each run saw, and makes the files the
  // real one would.
  testkit::TempDir bin;
  fs::path log = bin.path() / "log";
  // Each run appends its subcommand, the variable's value or "unset", and its last argument to the
  // log. The clone branch takes $5 as the destination, so a change in the number or order of clone
  // arguments breaks this script.
  testkit::write_file(bin.path() / "git",
                      "#!/bin/sh\n"
                      "echo \"$1 smudge=${GIT_LFS_SKIP_SMUDGE-unset} last=$(eval echo \\${$#})\" >> '" +
                          log.string() +
                          "'\n"
                          "if [ \"$1\" = clone ]; then mkdir -p \"$5/.git\" && touch \"$5/env.py\"; fi\n");
  ::chmod((bin.path() / "git").c_str(), 0755);
  // The system folders stay on the path because the script itself needs mkdir and touch.
  testkit::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  // Cleared first, so that the 1 in the log can only have been set by materialize_source.
  testkit::ScopedEnv smudge("GIT_LFS_SKIP_SMUDGE", std::nullopt);

  fs::path dest = bin.path() / "source";
  auto r = materialize_source("org/envs", "abc123", dest);
  ASSERT_TRUE(r) << r.error().full_text();
  // Checkout ends with "--", which makes git read the word before it as a revision and not as a
  // file name.
  EXPECT_EQ(read_file(log), "clone smudge=1 last=" + dest.string() + "\ncheckout smudge=1 last=--\n");
  EXPECT_FALSE(fs::exists(dest / ".git"));
}

TEST(MaterializeSource, MissingGitSaysSo) {
  testkit::TempDir empty;
  testkit::ScopedEnv path("PATH", empty.path().string());
  auto r = materialize_source("org/envs", "abc", empty.path() / "source");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "failed to clone https://huggingface.co/org/envs; is git installed?");
}

}  // namespace
