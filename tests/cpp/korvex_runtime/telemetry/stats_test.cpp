/*
 * Checks summary(), which reduces samples to a mean and three percentiles, and the unit names.
 * Expected percentiles fit the sorted sample at index (n - 1) * q, rounded up.
 */
#include "korvex_runtime/telemetry/stats.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace korvex_runtime::telemetry {
namespace {

TEST(TelemetrySummary, MeanAndCeilingIndexPercentiles) {
  auto s = summary(std::vector<double>{4.0, 1.0, 3.0, 2.0});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->avg, 2.5);
  EXPECT_EQ(s->p50, 3.0);
  EXPECT_EQ(s->p95, 4.0);
  EXPECT_EQ(s->p99, 4.0);

  auto one = summary(std::vector<double>{7.5});
  EXPECT_EQ(one->avg, 7.5);
  EXPECT_EQ(one->p50, 7.5);
  EXPECT_EQ(one->p99, 7.5);

  std::vector<double> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(i * 10.0);
  // For ten samples, p50 is index 4.5 rounded up to 5, and p95 is 8.55 rounded up to 9.
  auto t = summary(ten);
  EXPECT_EQ(t->p50, 50.0);
  EXPECT_EQ(t->p95, 90.0);
  EXPECT_EQ(t->p99, 90.0);

  // No samples give no summary, rather than one full of zeros.
  EXPECT_FALSE(summary(std::vector<double>{}).has_value());
}

// Plain < is no valid sort order once NaN is present, so the sort needs a total order.
TEST(TelemetrySummary, SortsInTotalOrderWithNaNLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Five samples: p50 is index 2, p95 and p99 index 4.
  auto s = summary(std::vector<double>{nan, 1.0, -inf, 0.5, inf});
  EXPECT_EQ(s->p50, 1.0);  // sorted: -inf, 0.5, 1.0, inf, NaN
  EXPECT_TRUE(std::isnan(s->p95));
  EXPECT_TRUE(std::isnan(s->p99));
  EXPECT_TRUE(std::isnan(s->avg));

  // A negative NaN sorts first, -0.0 before +0.0.
  auto neg = summary(std::vector<double>{0.0, -nan, -0.0});
  EXPECT_TRUE(std::signbit(neg->p50) && neg->p50 == 0.0);  // index 1 holds -0.0
  // Sorted as -0.0, 0.0, 0.0, so index 1 is positive.
  auto zeros = summary(std::vector<double>{0.0, -0.0, 0.0});
  EXPECT_FALSE(std::signbit(zeros->p50));
  EXPECT_TRUE(std::isnan(summary(std::vector<double>{-nan, 1.0})->p50) == false);
}

// A sum started at +0.0 would lose the sign, since 0.0 + -0.0 is +0.0.
TEST(TelemetrySummary, MeanOfNegativeZerosStaysNegativeZero) {
  auto s = summary(std::vector<double>{-0.0, -0.0});
  EXPECT_TRUE(std::signbit(s->avg));
}

TEST(TelemetryUnit, Names) {
  EXPECT_EQ(unit_name(Unit::Ms), "ms");
  EXPECT_EQ(unit_name(Unit::Bytes), "bytes");
  EXPECT_EQ(unit_name(Unit::Count), "count");
}

}  // namespace
}  // namespace korvex_runtime::telemetry
