/*
 * Checks how StepError renders a chain of causes: the outermost message alone, or all messages
 * joined by colons from the outside in.
 */
#include "korvex_sandbox/step_error.hpp"

#include <gtest/gtest.h>

namespace {

using korvex_sandbox::StepError;

TEST(StepError, OutermostLeavesCausesOutAndFullTextJoinsThemInOrder) {
  StepError e = StepError::with_cause(
      "failed to read Korvex wheel directory /x",
      StepError::with_cause("listing", StepError::os(std::make_error_code(std::errc::permission_denied))));
  EXPECT_EQ(e.outermost(), "failed to read Korvex wheel directory /x");
  EXPECT_EQ(e.full_text(), "failed to read Korvex wheel directory /x: listing: Permission denied (os error 13)");
  ASSERT_EQ(e.chain().size(), 3u);
  // The link made from an error code carries io, while the one made from plain text does not.
  EXPECT_FALSE(e.chain()[0].io);
  EXPECT_TRUE(e.chain()[2].io);
}

TEST(StepError, PlainMessageIsItsOwnFullText) {
  StepError e = StepError::msg("num_envs must be at least 1");
  EXPECT_EQ(e.outermost(), e.full_text());
}

}  // namespace
