/*
 * Checks how the JSON value stores integers, converts them to double and looks up object members.
 */
#include "korvex_base/json/value.hpp"

#include <gtest/gtest.h>

namespace {

using korvex_base::json::Kind;
using korvex_base::json::Value;

TEST(JsonValue, IntegersHaveOneRepresentation) {
  EXPECT_EQ(Value(std::int64_t{5}).kind(), Kind::UInt);
  // Non-negative signed input is stored as UInt, so equal numbers do not differ by kind.
  EXPECT_EQ(Value(std::int64_t{5}), Value(std::uint64_t{5}));
  EXPECT_EQ(Value(-5).kind(), Kind::Int);
  double d = 0;
  EXPECT_TRUE(Value(-5).to_double(d));
  EXPECT_EQ(d, -5.0);
  EXPECT_FALSE(Value("5").to_double(d));
}

TEST(JsonValue, FindsMembersByKey) {
  korvex_base::json::Object o{{"a", Value(1)}, {"b", Value("x")}};
  Value v(o);
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(*v.find("b")->as_string(), "x");
  EXPECT_EQ(v.find("c"), nullptr);
  // A lookup on a non-object gives null too.
  EXPECT_EQ(Value(1).find("a"), nullptr);
}

}  // namespace
