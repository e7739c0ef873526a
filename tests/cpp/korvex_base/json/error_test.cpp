/*
 * Checks that error text includes the line and column, and that position 0, 0 adds nothing.
 */
#include "korvex_base/json/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(JsonError, AppendsThePositionWhenThereIsOne) {
  EXPECT_EQ(to_string(korvex_base::json::Error{"trailing characters", 3, 0}), "trailing characters at line 3 column 0");
  EXPECT_EQ(to_string(korvex_base::json::Error{"custom", 0, 0}), "custom");
}

}  // namespace
