/*
 * Checks the text form of Duration, its saturating arithmetic and conversions, and deadlines
 * computed from it. Results that do not fit are expected to stop at zero or at the maximum instead
 * of wrapping.
 */
#include "korvex_base/duration.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

using korvex_base::Duration;

namespace {

TEST(DurationText, UsesTheLargestUnitReachedAndDropsTrailingZeros) {
  struct Case {
    Duration d;
    const char* text;
  };
  const Case cases[] = {
      {Duration::from_secs(5), "5s"},
      {Duration::from_secs(10), "10s"},
      {Duration::from_millis(1500), "1.5s"},
      {Duration::from_millis(2500), "2.5s"},
      {Duration(1, 1), "1.000000001s"},
      {Duration(3, 50'000'000), "3.05s"},
      {Duration::from_millis(250), "250ms"},
      {Duration::from_micros(1250), "1.25ms"},
      {Duration::from_nanos(1'000'001), "1.000001ms"},
      {Duration::from_micros(20), "20\u00b5s"},
      {Duration::from_nanos(1'500), "1.5\u00b5s"},
      {Duration::from_nanos(999), "999ns"},
      {Duration::from_nanos(1), "1ns"},
      {Duration(), "0ns"},
      {Duration::max(), "18446744073709551615.999999999s"},
  };
  // Each text is checked through to_string and through the fmt formatter, so the two cannot drift
  // apart.
  for (const auto& c : cases) {
    EXPECT_EQ(korvex_base::to_string(c.d), c.text);
    EXPECT_EQ(fmt::format("timeout after {}", c.d), std::string("timeout after ") + c.text);
  }
}

TEST(Duration, SaturatesInsteadOfWrapping) {
  EXPECT_EQ(Duration::max() + Duration::from_nanos(1), Duration::max());
  EXPECT_EQ(Duration(UINT64_MAX, 0) + Duration(0, 999'999'999), Duration::max());
  // The nanoseconds add up to 1.1 seconds, and it is the carry that overflows the seconds.
  EXPECT_EQ(Duration(UINT64_MAX, 500'000'000) + Duration(0, 600'000'000), Duration::max());
  EXPECT_EQ(Duration::from_secs(1) - Duration::from_secs(2), Duration::zero());
  // Needs a borrow: 1,000,000,100 - 200 leaves 999,999,900 nanoseconds and no whole second.
  EXPECT_EQ(Duration(2, 100) - Duration(1, 200), Duration(0, 999'999'900));
  // The operand is 2^63 seconds, so doubling gives 2^64, one more than the field can hold.
  EXPECT_EQ(Duration::from_secs(UINT64_MAX / 2 + 1).saturating_mul(2), Duration::max());
  EXPECT_EQ(Duration::from_millis(1500).saturating_mul(3), Duration::from_millis(4500));
  // Nanoseconds beyond one second are carried by the constructor; here two seconds move over and
  // half a second stays.
  EXPECT_EQ(Duration(0, 2'500'000'000u), Duration(2, 500'000'000));
  EXPECT_EQ(Duration(UINT64_MAX, 2'000'000'000u), Duration::max());
}

TEST(Duration, ConvertsWithSaturation) {
  EXPECT_EQ(Duration::max().as_millis(), UINT64_MAX);
  EXPECT_EQ(Duration::max().as_nanos(), UINT64_MAX);
  EXPECT_EQ(Duration(5, 123'456'789).as_millis(), 5123u);
  EXPECT_EQ(Duration::max().to_chrono(), std::chrono::nanoseconds::max());
  EXPECT_EQ(Duration::from_millis(3).to_chrono(), std::chrono::milliseconds(3));
  EXPECT_EQ(Duration::from_secs_f64(-1.0), Duration::zero());
  EXPECT_EQ(Duration::from_secs_f64(std::nan("")), Duration::zero());
  EXPECT_EQ(Duration::from_secs_f64(1e30), Duration::max());
  EXPECT_EQ(Duration::from_secs_f64(2.5), Duration::from_millis(2500));
  // This is 999,999,999.9 nanoseconds, which rounds up to a full second and must carry.
  EXPECT_EQ(Duration::from_secs_f64(0.9999999999), Duration::from_secs(1));
  EXPECT_EQ(Duration::from_chrono(std::chrono::milliseconds(-5)), Duration::zero());
  EXPECT_EQ(Duration::from_chrono(std::chrono::microseconds(1500)), Duration::from_micros(1500));
}

TEST(Duration, DeadlineBeyondTheClockIsNone) {
  EXPECT_FALSE(korvex_base::deadline_after(Duration::max()).has_value());
  // These 9223372036 seconds fit a signed 64-bit nanosecond count alone, but not once the clock's
  // current reading is added.
  EXPECT_FALSE(korvex_base::deadline_after(Duration::from_secs(INT64_MAX / 1'000'000'000)).has_value());
  auto d = korvex_base::deadline_after(Duration::from_secs(5));
  ASSERT_TRUE(d.has_value());
  // Allows a second of slack, since the clock has moved on since the deadline was computed.
  EXPECT_GT(*d, std::chrono::steady_clock::now() + std::chrono::seconds(4));
}

}  // namespace
