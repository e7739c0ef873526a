/*
 * Checks the four lines of the version command with the distribution variable unset, padded and
 * blank, giving each case its own writer and scoped variable.
 */
#include "korvex_cli/lib/version_command.hpp"

#include <gtest/gtest.h>

#include "korvex_cli/run_support.hpp"
#include "korvex_cli/test_support.hpp"

namespace {

using namespace korvex_cli_test;

TEST(Version, FourPlainLinesWithTheDistributionTrimmed) {
  // A value with nothing left after trimming counts as unset, so "   " shows "standalone" too.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "standalone"}, {"  pypi \t", "pypi"}, {"   ", "standalone"}};
  for (const auto& [env, shown] : cases) {
    ScopedEnv distribution("KORVEX_CLI_DISTRIBUTION", env);
    StringWriter out;
    ASSERT_TRUE(korvex_cli::lib::version(out, korvex_cli::render::Style{false, false}));
    EXPECT_EQ(out.text, "Korvex CLI\n"
                        "  Version       0.1.0-rc.10\n"
                        "  Edition       2026.06-0.1.0-rc.10\n"
                        "  Distribution  " + shown + "\n");
  }
}

}  // namespace
