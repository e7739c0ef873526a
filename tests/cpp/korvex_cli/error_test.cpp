/*
 * Checks that each added context goes in front of the earlier text and that outermost returns only
 * the latest one.
 */
#include "korvex_cli/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CliError, ShowsContextsOutermostFirstJoinedByColons) {
  korvex_cli::Error e = korvex_cli::Error::os(2).context("reading config /x").context("loading");
  EXPECT_EQ(korvex_cli::to_string(e), "loading: reading config /x: No such file or directory (os error 2)");
  EXPECT_EQ(e.outermost(), "loading");
  EXPECT_EQ(korvex_cli::to_string(korvex_cli::Error("alone")), "alone");
}

}  // namespace
