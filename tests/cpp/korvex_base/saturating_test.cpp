// Saturating integer arithmetic stops at the type's limits.
#include "korvex_base/saturating.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

using korvex_base::saturating_add;
using korvex_base::saturating_mul;
using korvex_base::saturating_sub;

TEST(Saturating, UnsignedStopsAtZeroAndTheTop) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // There is room for only 1 more below the top; plain unsigned addition would wrap round to 3.
  EXPECT_EQ(saturating_add<std::uint64_t>(kMax - 1, 5), kMax);
  EXPECT_EQ(saturating_add<std::uint64_t>(2, 3), 5u);
  EXPECT_EQ(saturating_sub<std::uint64_t>(3, 5), 0u);
  EXPECT_EQ(saturating_sub<std::uint64_t>(5, 3), 2u);
}

TEST(Saturating, SignedStopsAtBothEnds) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The true difference is 2^64 - 1, about twice what the signed type holds, so it stops at the
  // top; the swapped operands below stop at the bottom.
  EXPECT_EQ(saturating_sub<std::int64_t>(kMax, kMin), kMax);
  EXPECT_EQ(saturating_sub<std::int64_t>(kMin, kMax), kMin);
  EXPECT_EQ(saturating_add<std::int64_t>(kMin, -1), kMin);
  EXPECT_EQ(saturating_add<std::int64_t>(kMax, 1), kMax);
  EXPECT_EQ(saturating_sub<std::int64_t>(-5, 10), -15);
}

TEST(Saturating, ProductsStopAtTheLimitOfTheirSign) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // About one and a half times the maximum, so the product is cut to kMax.
  EXPECT_EQ(saturating_mul<std::uint64_t>(kMax / 2, 3), kMax);
  EXPECT_EQ(saturating_mul<std::uint64_t>(4, 1000000), 4000000u);
  // The operands differ in sign, so the overflowing product is negative and stops at the minimum,
  // not the maximum.
  EXPECT_EQ(saturating_mul<std::int64_t>(std::numeric_limits<std::int64_t>::max(), -2),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturating_mul<std::int64_t>(-4, -5), 20);
}

}  // namespace
