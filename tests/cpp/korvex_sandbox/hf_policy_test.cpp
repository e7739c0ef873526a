/*
 * Checks check_hf_policy as a table of revision, trust and unpinned flags against the expected
 * message. Trust is judged first, and the form of the revision matters only when unpinned sources
 * are not allowed.
 */
#include "korvex_sandbox/hf_policy.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvex_sandbox;

constexpr const char* kTrust =
    "hugging face source policy violation: hf:// sandbox sources execute remote code from env.py and "
    "requirements.txt; pass trust_remote_code=True only for sources you trust";
// Used when no revision is given; kNotCommit is for one that is given but isn't a full commit. The
// texts differ only in their middle part.
constexpr const char* kNoRevision =
    "hugging face source policy violation: hf:// sandbox sources must pin a full 40-character git SHA by default; "
    "pass allow_unpinned_hf=True to opt into branch/tag resolution";
constexpr const char* kNotCommit =
    "hugging face source policy violation: hf:// sandbox revision must be a full 40-character git SHA by default; "
    "pass allow_unpinned_hf=True to opt into branch/tag resolution";

TEST(HfPolicy, NeedsTrustThenAFullCommitUnlessUnpinnedIsAllowed) {
  const std::string lower(40, 'a');
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  struct Case {
    std::optional<std::string> revision;
    bool trust;
    bool unpinned;
    const char* error;  // nullptr: passes
  };
  // The lengths 39 and 41 and a 40-character text ending in "g" surround the accepted form:
  // exactly 40 hex digits, in either case.
  const Case cases[] = {
      {lower, false, false, kTrust},
      {lower, false, true, kTrust},
      {std::nullopt, true, false, kNoRevision},
      {"main", true, false, kNotCommit},
      {std::string(39, 'a'), true, false, kNotCommit},
      {std::string(41, 'a'), true, false, kNotCommit},
      {std::string(39, 'a') + "g", true, false, kNotCommit},
      {lower, true, false, nullptr},
      {upper, true, false, nullptr},
      {std::nullopt, true, true, nullptr},
      {"main", true, true, nullptr},
  };
  for (const Case& c : cases) {
    auto r = check_hf_policy(HfSource{"org/repo", c.revision, std::nullopt, std::nullopt}, c.trust, c.unpinned);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << to_string(r.error());
    } else {
      // Stops the test on an unexpected pass, since the lines below read the error.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, SandboxErrorKind::HuggingfacePolicy);
      EXPECT_EQ(to_string(r.error()), c.error);
    }
  }
}

}  // namespace
