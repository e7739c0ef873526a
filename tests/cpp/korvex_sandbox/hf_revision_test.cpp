/*
 * Checks how a tag, a branch or no revision at all becomes one commit. parse_ls_remote_unique is
 * tested on hand-written listings, and resolve_revision on real git runs against HubRepo. Around
 * these sit the cases that never get an answer from git: a full commit, which is returned at once,
 * texts refused beforehand, and a missing git program.
 */
#include "korvex_sandbox/hf_revision.hpp"

#include <gtest/gtest.h>

#include "korvex_sandbox/hf_test_repo.hpp"
#include "korvex_sandbox/test_support.hpp"

namespace {

using namespace korvex_sandbox;
using korvex_sandbox::testkit::HubRepo;

const std::string kA(40, 'a');
const std::string kB(40, 'b');
const std::string kC(40, 'c');

// Folds the three outcomes into one text, so a table row can expect a commit, "none" for a listing
// that names nothing, or "error: " with the message.
std::string listing_result(std::string_view listing, std::string_view wanted) {
  auto r = parse_ls_remote_unique(listing, wanted);
  if (!r) return "error: " + r.error().full_text();
  return r->value_or("none");
}

TEST(LsRemoteListing, GivesTheOneCommitItNames) {
  struct Case {
    std::string listing;
    std::string expected;
  };
  // Every row is parsed with "refs/tags/v1" as the wanted name, yet lines for HEAD and
  // refs/heads/main are accepted too: the parser doesn't filter by name. A repeated line counts
  // once, while two different refs are ambiguous. For an annotated tag the peeled "^{}" line wins
  // whichever comes first, but it doesn't hide a further ref that also matched. The last row shows
  // that a 64-digit id is accepted as well as a 40-digit one.
  const Case cases[] = {
      {"", "none"},
      {"\n  \r\n", "none"},
      {kA + "\tHEAD\n", kA},
      {kA + "\trefs/heads/main\r\n", kA},
      {kA + "\trefs/tags/v1\n" + kA + "\trefs/tags/v1\n", kA},
      {kA + "\trefs/tags/v1\n" + kB + "\trefs/remotes/x/refs/tags/v1\n",
       "error: revision 'refs/tags/v1' is ambiguous: it matched multiple refs"},
      // An annotated tag: the tag object and the commit it peels to.
      {kB + "\trefs/tags/v1\n" + kA + "\trefs/tags/v1^{}\n", kA},
      {kA + "\trefs/tags/v1^{}\n" + kB + "\trefs/tags/v1\n", kA},
      {kB + "\trefs/tags/v1\n" + kA + "\trefs/tags/v1^{}\n" + kC + "\trefs/tags/x/refs/tags/v1\n",
       "error: revision 'refs/tags/v1' is ambiguous: it matched multiple refs"},
      {"garbage line\n", "error: unexpected git ls-remote output: \"garbage line\""},
      {"--orphan\tHEAD\n", "error: unexpected git ls-remote output: \"--orphan\\tHEAD\""},
      {std::string(64, 'd') + "\tHEAD\n", std::string(64, 'd')},
  };
  for (const Case& c : cases) EXPECT_EQ(listing_result(c.listing, "refs/tags/v1"), c.expected) << c.listing;
}

TEST(ResolveRevision, FullCommitIsTakenWithoutAskingTheRemote) {
  // No repository exists behind this name; a git run would fail.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  auto r = resolve_revision(HfSource{"nobody/nothing", upper, std::nullopt, std::nullopt});
  ASSERT_TRUE(r) << r.error().full_text();
  // The commit comes back in the case it was given, not lowered.
  EXPECT_EQ(*r, upper);
}

TEST(ResolveRevision, RefusesTextsGitWouldMisreadBeforeRunningIt) {
  struct Case {
    const char* revision;
    const char* message;
  };
  // In git a leading dash starts an option, a colon separates the sides of a refspec, "^{}" peels
  // a tag and "*" is a pattern, so none of these texts would be looked up as a plain name. The
  // last two rows check that control and invisible characters are shown escaped, which keeps the
  // message on one line.
  const Case cases[] = {
      {"-upload-pack=x", "revision must not start with '-': '-upload-pack=x'"},
      {"a:b", "revision contains characters that are not allowed in a tag or branch name: 'a:b'"},
      {"v1^{}", "revision contains characters that are not allowed in a tag or branch name: 'v1^{}'"},
      {"a*", "revision contains characters that are not allowed in a tag or branch name: 'a*'"},
      {"a\\b", "revision contains characters that are not allowed in a tag or branch name: 'a\\b'"},
      {"-\x1b[31m\nFORGED", R"(revision must not start with '-': '-\u{1b}[31m\nFORGED')"},
      {"a b\u2028\u202e", R"(revision contains characters that are not allowed in a tag or branch name: 'a b\u{2028}\u{202e}')"},
  };
  for (const Case& c : cases) {
    auto r = resolve_revision(HfSource{"org/repo", std::string(c.revision), std::nullopt, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), c.message);
  }
}

TEST(ResolveRevision, PinsTagsBranchesAndHeadOfTheRemote) {
  HubRepo hub;
  // Without a revision the remote's HEAD is used, which is the second commit here.
  HfSource src{"org/envs", std::nullopt, std::nullopt, std::nullopt};
  auto head = resolve_revision(src);
  ASSERT_TRUE(head) << head.error().full_text();
  EXPECT_EQ(*head, hub.second_commit);

  struct Case {
    const char* revision;
    std::string commit;
  };
  const Case cases[] = {
      {"light", hub.first_commit},      // lightweight tag
      {"annotated", hub.first_commit},  // annotated tag: its commit, not the tag object
      {"main", hub.second_commit},      // branch
      {"shadow", hub.first_commit},     // a tag wins over a branch of the same name
  };
  for (const Case& c : cases) {
    // The same source is used again with only its revision replaced, so the rows differ in nothing
    // else.
    src.revision = c.revision;
    auto r = resolve_revision(src);
    ASSERT_TRUE(r) << c.revision << ": " << r.error().full_text();
    EXPECT_EQ(*r, c.commit) << c.revision;
  }

  src.revision = "missing";
  auto missing = resolve_revision(src);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full_text(),
            "unable to resolve revision 'missing' to a tag or branch for https://huggingface.co/org/envs");
}

TEST(ResolveRevision, UnknownRepositoryReportsGitsError) {
  HubRepo hub;
  // HubRepo creates no org/absent folder, so the redirected address leads nowhere and git itself
  // reports the failure.
  auto r = resolve_revision(HfSource{"org/absent", "main", std::nullopt, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().outermost().starts_with("git ls-remote failed for https://huggingface.co/org/absent: "))
      << r.error().outermost();
}

TEST(ResolveRevision, MissingGitSaysSoWithTheSystemErrorAsCause) {
  testkit::TempDir empty;
  testkit::ScopedEnv path("PATH", empty.path().string());
  auto r = resolve_revision(HfSource{"org/repo", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "failed to query https://huggingface.co/org/repo; is git installed?");
  // full_text() appends the cause after a colon; outermost() above stops before it.
  EXPECT_EQ(r.error().full_text(),
            "failed to query https://huggingface.co/org/repo; is git installed?: No such file or directory (os error 2)");
}

}  // namespace
