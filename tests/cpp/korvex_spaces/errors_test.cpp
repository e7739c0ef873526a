/*
 * Checks that an error prints as its path, a colon and its message, and how child paths grow from
 * a parent path.
 */
#include "korvex_spaces/errors.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using korvex_spaces::SpaceError;

TEST(SpaceError, DisplaysPathColonMessage) {
  const SpaceError e = SpaceError::invalid("$.obs[1]", "[Discrete] n must be > 0");
  EXPECT_EQ(to_string(e), "$.obs[1]: [Discrete] n must be > 0");
  EXPECT_EQ(fmt::format("{}", e), "$.obs[1]: [Discrete] n must be > 0");
}

TEST(SpaceError, ChildPathsInsertKeysAndIndicesAsTheyAre) {
  EXPECT_EQ(korvex_spaces::dict_entry_path("$", "obs"), "$.obs");
  EXPECT_EQ(korvex_spaces::tuple_item_path(korvex_spaces::dict_entry_path("$", "obs"), 1), "$.obs[1]");
  EXPECT_EQ(korvex_spaces::dict_entry_path("$[0]", "a.b[c]"), "$[0].a.b[c]");
  // Control characters and the line separator U+2028 become visible escapes, so a key cannot break
  // the line or colour a terminal. Dots and brackets stay unquoted.
  EXPECT_EQ(korvex_spaces::dict_entry_path("$", "o\x1b[31m\nFORGED\u2028"), R"($.o\u{1b}[31m\nFORGED\u{2028})");
}

}  // namespace
