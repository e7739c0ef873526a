/*
 * Checks that a floating-point number becomes the shortest digits that read back to the same
 * value, in three layouts: positional, positional with a forced decimal point, and a debug layout
 * that may switch to an exponent. One table sends each double through the three functions, and a
 * second test passes floats.
 */
#include "korvex_base/float_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct Case {
  double in;
  const char* positional;
  const char* point;
  const char* debug;
};

TEST(FloatText, LayoutsMatchTheShortestRoundTrip) {
  const double inf = std::numeric_limits<double>::infinity();
  // 2^64 needs only the 17 digits 18446744073709552, so the positional layouts pad with zeros to
  // 20 places.
  const Case cases[] = {
      {256.0, "256", "256.0", "256.0"},
      {0.1, "0.1", "0.1", "0.1"},
      {0.5, "0.5", "0.5", "0.5"},
      {-1.0, "-1", "-1.0", "-1.0"},
      {0.0, "0", "0.0", "0.0"},
      {-0.0, "-0", "-0.0", "-0.0"},
      {18446744073709551616.0, "18446744073709552000", "18446744073709552000.0", "1.8446744073709552e19"},
      {1e16, "10000000000000000", "10000000000000000.0", "1e16"},
      {1.5e-5, "0.000015", "0.000015", "1.5e-5"},
      {1e-4, "0.0001", "0.0001", "0.0001"},
      {inf, "inf", "inf", "inf"},
      {-inf, "-inf", "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(korvex_base::float_text(c.in), c.positional) << c.in;
    EXPECT_EQ(korvex_base::float_text_point(c.in), c.point) << c.in;
    EXPECT_EQ(korvex_base::float_debug_text(c.in), c.debug) << c.in;
  }
  EXPECT_EQ(korvex_base::float_text(std::nan("")), "NaN");
}

TEST(FloatText, SinglePrecisionUsesItsOwnShortestForm) {
  // Widened to double first, 0.1f would print as 0.10000000149011612.
  EXPECT_EQ(korvex_base::float_text(0.1f), "0.1");
  EXPECT_EQ(korvex_base::float_text_point(3.0f), "3.0");
  EXPECT_EQ(korvex_base::float_text(16777216.0f), "16777216");
}

}  // namespace
