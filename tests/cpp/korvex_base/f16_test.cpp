#include "korvex_base/f16.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace {

using korvex_base::f16_bits_to_f32;
using korvex_base::f32_to_f16_bits;
using korvex_base::f64_to_f16_bits;

TEST(F16, FixedValuesConvertToTheirPatterns) {
  struct Case {
    double in;
    std::uint16_t bits;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.0, 0x0000},      {-0.0, 0x8000},     {1.0, 0x3C00},         {-2.0, 0xC000},
      {65504.0, 0x7BFF},  {65520.0, 0x7C00},  {1e300, 0x7C00},       {-1e300, 0xFC00},
      {inf, 0x7C00},      {-inf, 0xFC00},     {std::ldexp(1.0, -24), 0x0001},  // smallest subnormal
      {std::ldexp(1.0, -14), 0x0400},          // smallest normal
      {std::ldexp(1.0, -25), 0x0000},          // half the smallest subnormal: tie to even zero
      {std::ldexp(3.0, -25), 0x0002},          // 1.5 subnormal ulps: tie to even 2
      {std::ldexp(1.0, -26), 0x0000},          {1e-300, 0x0000}, {-1e-300, 0x8000},
      {2049.0, 0x6800},   // tie between 2048 and 2050 goes to the even 2048
      {2051.0, 0x6802},   // tie between 2050 and 2052 goes to the even 2052
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f64_to_f16_bits(c.in), c.bits) << c.in;
    if (std::fabs(c.in) < 3e38 && (c.in == 0.0 || std::fabs(c.in) > 1e-38)) {
      EXPECT_EQ(f32_to_f16_bits(static_cast<float>(c.in)), c.bits) << c.in;
    }
  }
}

TEST(F16, NaNStaysQuietWithSignAndTopMantissaBits) {
  const double nan = std::bit_cast<double>(std::uint64_t{0x7FF0'0000'0000'0001});  // signalling, low bit only
  const std::uint16_t h = f64_to_f16_bits(nan);
  EXPECT_EQ(h & 0x7C00, 0x7C00);
  EXPECT_EQ(h & 0x0200, 0x0200);
  EXPECT_EQ(f64_to_f16_bits(-std::nan("")) & 0x8000, 0x8000);
  const double payload = std::bit_cast<double>(std::uint64_t{0x7FFA'BC00'0000'0000});
  EXPECT_EQ(f64_to_f16_bits(payload), 0x7EAF);
  EXPECT_EQ(f32_to_f16_bits(static_cast<float>(payload)), 0x7EAF);
}

// Every boundary between two neighbouring half values: the midpoint goes to
// the even pattern and the closest doubles and floats on either side go to
// their own side. This is where a double rounding through f32 goes wrong.
TEST(F16, EveryMidpointRoundsToEvenAndItsNeighboursToTheirSide) {
  for (std::uint32_t k = 0; k < 0x7C00; ++k) {
    const double a = f16_bits_to_f32(static_cast<std::uint16_t>(k));
    const double b = k + 1 == 0x7C00 ? 65536.0 : f16_bits_to_f32(static_cast<std::uint16_t>(k + 1));
    const double mid = (a + b) / 2;
    const auto even = static_cast<std::uint16_t>((k & 1) ? k + 1 : k);
    ASSERT_EQ(f64_to_f16_bits(mid), even) << k;
    ASSERT_EQ(f64_to_f16_bits(std::nextafter(mid, 0.0)), k) << k;
    ASSERT_EQ(f64_to_f16_bits(std::nextafter(mid, 1e9)), k + 1) << k;
    ASSERT_EQ(f64_to_f16_bits(-mid), even | 0x8000) << k;
    const auto midf = static_cast<float>(mid);
    ASSERT_EQ(f32_to_f16_bits(midf), even) << k;
    ASSERT_EQ(f32_to_f16_bits(std::nextafter(midf, 0.0f)), k) << k;
    ASSERT_EQ(f32_to_f16_bits(std::nextafter(midf, 1e9f)), k + 1) << k;
  }
}

TEST(F16, EveryPatternWidensAndNarrowsBackUnchanged) {
  for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
    const auto bits = static_cast<std::uint16_t>(h);
    const float f = f16_bits_to_f32(bits);
    if (std::isnan(f)) {
      EXPECT_TRUE((bits & 0x7C00) == 0x7C00 && (bits & 0x3FF) != 0);
      continue;
    }
    ASSERT_EQ(f32_to_f16_bits(f), bits) << h;
    ASSERT_EQ(f64_to_f16_bits(f), bits) << h;
  }
}

#if defined(__FLT16_MAX__)
TEST(F16, AgreesWithTheCompilersHalfConversionOnRandomInputs) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Exponents around the half range, including subnormals and overflow.
    const double mag = std::ldexp(1.0 + static_cast<double>(rng() >> 11) * 0x1p-53, static_cast<int>(rng() % 48) - 30);
    const double d = (rng() & 1) ? -mag : mag;
    ASSERT_EQ(f64_to_f16_bits(d), std::bit_cast<std::uint16_t>(static_cast<_Float16>(d))) << d;
    const auto f = static_cast<float>(d);
    ASSERT_EQ(f32_to_f16_bits(f), std::bit_cast<std::uint16_t>(static_cast<_Float16>(f))) << f;
  }
}
#endif

}  // namespace
