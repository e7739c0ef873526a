#include "korvex_spaces/sample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace ks = korvex_spaces;
using korvex_base::ChaCha12;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTwoPow53 = 9007199254740992.0;

std::string error_text(const tl::expected<ks::Scalar, ks::SpaceError>& r) {
  return r ? std::string("no error") : ks::to_string(r.error());
}

ks::Scalar draw(ChaCha12& rng, ks::DType dtype, double low, double high) {
  auto r = ks::sample_box_scalar(rng, dtype, low, high);
  EXPECT_TRUE(r.has_value()) << error_text(r);
  return r ? *r : ks::Scalar::Int(0);
}

TEST(SampleBoxScalar, RefusesBoundsInTheWrongOrder) {
  auto rng = ChaCha12::from_seed(0);
  EXPECT_EQ(error_text(ks::sample_box_scalar(rng, ks::DType::Uint8, 3.5, 3.7)),
            "$: cannot sample integer Box element with low 3.5 greater than high 3.7");
  EXPECT_EQ(error_text(ks::sample_box_scalar(rng, ks::DType::Float32, 2.0, 1.0)),
            "$: cannot sample Box element with low 2 greater than high 1");
  // In order, but no whole number lies between them.
  EXPECT_EQ(error_text(ks::sample_box_scalar(rng, ks::DType::Int32, 0.25, 0.75)),
            "$: cannot sample integer Box element with low 0.25 greater than high 0.75");
  // Nothing was drawn for the refusals.
  EXPECT_EQ(rng.word_pos(), 0u);
}

TEST(SampleBoxScalar, DrawsIntegersInsideTheRoundedBoundsOrTheDefaultRange) {
  struct Case {
    ks::DType dtype;
    double low, high;
    std::int64_t min, max;  // expected range, inclusive
  };
  const Case cases[] = {
      {ks::DType::Uint8, -kInf, kInf, 0, 255},
      {ks::DType::Int8, -kInf, kInf, -128, 127},
      {ks::DType::Int16, 10.0, kInf, 10, 32767},
      {ks::DType::Uint32, -kInf, 7.9, 0, 7},
      {ks::DType::Int32, -2.5, 2.5, -2, 2},
      {ks::DType::Uint64, -kInf, kInf, 0, 9007199254740992},
      {ks::DType::Int64, std::nan(""), std::nan(""), -9007199254740992, 9007199254740992},
      {ks::DType::Uint8, 3.0, 3.0, 3, 3},
  };
  auto rng = ChaCha12::from_seed(11);
  for (const auto& c : cases) {
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max(), highest = std::numeric_limits<std::int64_t>::min();
    for (int i = 0; i < 2000; ++i) {
      const ks::Scalar s = draw(rng, c.dtype, c.low, c.high);
      ASSERT_TRUE(s.is_int());
      lowest = std::min(lowest, s.as_int());
      highest = std::max(highest, s.as_int());
    }
    EXPECT_GE(lowest, c.min) << ks::display_name(c.dtype);
    EXPECT_LE(highest, c.max) << ks::display_name(c.dtype);
    // The draws spread over the range rather than sticking to one end.
    const double width = static_cast<double>(c.max) - static_cast<double>(c.min);
    EXPECT_LE(static_cast<double>(lowest) - static_cast<double>(c.min), width * 0.05) << ks::display_name(c.dtype);
    EXPECT_GE(static_cast<double>(highest) - static_cast<double>(c.min), width * 0.95) << ks::display_name(c.dtype);
  }
}

TEST(SampleBoxScalar, KeepsUint64DrawsInsideBoundsAtOrAboveTwoToThe63) {
  auto rng = ChaCha12::from_seed(3);
  const double two63 = 9223372036854775808.0, two64 = 18446744073709551616.0;
  bool upper_quarter = false;
  for (int i = 0; i < 1000; ++i) {
    const ks::Scalar s = draw(rng, ks::DType::Uint64, two63, two64);
    const auto u = static_cast<std::uint64_t>(s.as_int());
    EXPECT_GE(u, std::uint64_t{1} << 63);
    upper_quarter |= u >= (std::uint64_t{3} << 62);
  }
  EXPECT_TRUE(upper_quarter);
  // A single admitted value at the very top of the range.
  EXPECT_EQ(static_cast<std::uint64_t>(draw(rng, ks::DType::Uint64, two64, two64).as_int()),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(SampleBoxScalar, KeepsIntegerDrawsInsideTheDtypeWhenBoundsReachBeyondIt) {
  // Validation admits bounds beyond the dtype's range (they saturate to the
  // same admitted set); the stored element must still lie inside the bounds.
  auto rng = ChaCha12::from_seed(4);
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t v = draw(rng, ks::DType::Int8, -200.0, 0.0).as_int();
    EXPECT_GE(v, -128);
    EXPECT_LE(v, 0);
    const std::int64_t u = draw(rng, ks::DType::Uint8, -10.0, 300.0).as_int();
    EXPECT_GE(u, 0);
    EXPECT_LE(u, 255);
    EXPECT_EQ(static_cast<std::uint64_t>(draw(rng, ks::DType::Uint64, -5.0, 0.0).as_int()), 0u);
  }
}

TEST(SampleBoxScalar, DrawsBoundedFloatsWithTheFiftyTwoBitFormula) {
  auto rng = ChaCha12::from_seed(21);
  for (int i = 0; i < 50; ++i) {
    ChaCha12 copy = rng;
    const std::uint64_t w = copy.next_u64();
    const double expected = 2.0 + (6.0 - 2.0) * (static_cast<double>(w >> 12) * 0x1p-52);
    const ks::Scalar s = draw(rng, ks::DType::Float64, 2.0, 6.0);
    ASSERT_TRUE(s.is_float());
    EXPECT_EQ(s.as_float(), expected);
    EXPECT_EQ(rng.word_pos(), copy.word_pos());
  }
  EXPECT_EQ(draw(rng, ks::DType::Float32, 1.0, 1.0).as_float(), 1.0);
}

TEST(SampleBoxScalar, DrawsExponentialBeyondASingleBoundAndNormalWithoutBounds) {
  auto rng = ChaCha12::from_seed(22);
  for (int i = 0; i < 50; ++i) {
    ChaCha12 copy = rng;
    const double u = static_cast<double>(copy.next_u64() >> 11) * 0x1p-53;
    EXPECT_EQ(draw(rng, ks::DType::Float64, 5.0, kInf).as_float(), 5.0 - std::log(1.0 - u));

    copy = rng;
    const double u_high = static_cast<double>(copy.next_u64() >> 11) * 0x1p-53;
    EXPECT_EQ(draw(rng, ks::DType::Float64, -kInf, 5.0).as_float(), 5.0 + std::log(1.0 - u_high));

    copy = rng;
    const double u1 = static_cast<double>(copy.next_u64() >> 11) * 0x1p-53;
    const double u2 = static_cast<double>(copy.next_u64() >> 11) * 0x1p-53;
    const double normal = std::sqrt(-2.0 * std::log(std::max(u1, 2.2250738585072014e-308))) *
                          std::cos(6.283185307179586 * u2);
    EXPECT_EQ(draw(rng, ks::DType::Float64, std::nan(""), -kInf).as_float(), normal);
    EXPECT_EQ(rng.word_pos(), copy.word_pos());
  }
  // Half-bounded draws stay on their side; unbounded draws look standard normal.
  double sum = 0.0, sum_sq = 0.0;
  for (int i = 0; i < 20000; ++i) {
    EXPECT_GE(draw(rng, ks::DType::Float32, 5.0, kInf).as_float(), 5.0);
    EXPECT_LE(draw(rng, ks::DType::Float32, -kInf, 5.0).as_float(), 5.0);
    const double x = draw(rng, ks::DType::Float64, -kInf, kInf).as_float();
    sum += x;
    sum_sq += x * x;
  }
  EXPECT_NEAR(sum / 20000, 0.0, 0.05);
  EXPECT_NEAR(sum_sq / 20000, 1.0, 0.05);
}

TEST(SampleBoxScalar, RoundsBoolDrawsHalfAwayFromZero) {
  auto rng = ChaCha12::from_seed(23);
  int trues = 0;
  for (int i = 0; i < 200; ++i) {
    ChaCha12 copy = rng;
    const double f = static_cast<double>(copy.next_u64() >> 12) * 0x1p-52;
    const ks::Scalar s = draw(rng, ks::DType::Bool, 0.0, 1.0);
    ASSERT_TRUE(s.is_bool());
    EXPECT_EQ(s.as_bool(), f >= 0.5);
    trues += s.as_bool();

    copy = rng;
    const double u1 = static_cast<double>(copy.next_u64() >> 11) * 0x1p-53;
    const double u2 = static_cast<double>(copy.next_u64() >> 11) * 0x1p-53;
    const double normal = std::sqrt(-2.0 * std::log(std::max(u1, 2.2250738585072014e-308))) *
                          std::cos(6.283185307179586 * u2);
    EXPECT_EQ(draw(rng, ks::DType::Bool, -kInf, kInf).as_bool(), std::fabs(normal) >= 0.5);
  }
  EXPECT_GT(trues, 60);
  EXPECT_LT(trues, 140);
}

TEST(SampleBoxScalar, KeepsNarrowFloatsInsideBoundsAfterRounding) {
  // Each range holds exactly one value of the storage precision; rounding the
  // f64 draw to nearest would land below the low bound about one time in five.
  auto rng = ChaCha12::from_seed(24);
  const double f32_only = static_cast<double>(std::nextafter(0.7f, 1.0f));
  const double f16_only = 0.10003662109375;  // the half just above 0.1
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(draw(rng, ks::DType::Float32, 0.7, 0.7000001).as_float(), f32_only);
    EXPECT_EQ(draw(rng, ks::DType::Float16, 0.1, 0.10009).as_float(), f16_only);
  }
}

TEST(SampleBoxScalar, DrawsBetweenTheExtremeFiniteBounds) {
  auto rng = ChaCha12::from_seed(25);
  const double max = std::numeric_limits<double>::max();
  bool negative = false, positive = false;
  for (int i = 0; i < 200; ++i) {
    const double v = draw(rng, ks::DType::Float64, -max, max).as_float();
    ASSERT_TRUE(std::isfinite(v));
    negative |= v < 0;
    positive |= v > 0;
  }
  EXPECT_TRUE(negative && positive);
}

TEST(SampleBounds, ExpandsEachFormToOnePairPerElement) {
  using V = std::vector<double>;
  auto b = ks::box_bounds(std::nullopt, 2, ks::DType::Float32);
  EXPECT_EQ(b.lows, V(2, -kInf));
  EXPECT_EQ(b.highs, V(2, kInf));
  b = ks::box_bounds(ks::BoxBounds::Unbounded{true}, 1, ks::DType::Float32);
  EXPECT_EQ(b.highs, V(1, kInf));
  b = ks::box_bounds(ks::BoxBounds::Uniform{-1.0, 2.0}, 3, ks::DType::Float32);
  EXPECT_EQ(b.lows, V(3, -1.0));
  EXPECT_EQ(b.highs, V(3, 2.0));
  b = ks::box_bounds(ks::BoxBounds::Elementwise{{0.0}, {1.0, 2.0}}, 2, ks::DType::Float32);
  EXPECT_EQ(b.lows, V(2, -kInf));
  EXPECT_EQ(b.highs, (V{1.0, 2.0}));
  b = ks::box_bounds(ks::BoxBounds::TypedUniform{{}, {0x05}}, 2, ks::DType::Uint8);
  EXPECT_EQ(b.lows, V(2, -kInf));
  EXPECT_EQ(b.highs, V(2, 5.0));
  b = ks::box_bounds(ks::BoxBounds::TypedElementwise{{0x01, 0x02}, {0x09}}, 2, ks::DType::Int8);
  EXPECT_EQ(b.lows, (V{1.0, 2.0}));
  EXPECT_EQ(b.highs, V(2, kInf));
}

TEST(SampleNumel, MultipliesExtentsAndRefusesOverflowOrNegativeExtents) {
  using S = std::vector<std::int64_t>;
  EXPECT_EQ(ks::numel(S{}), 1u);
  EXPECT_EQ(ks::numel(S{2, 3, 4}), 24u);
  EXPECT_EQ(ks::numel(S{5, 0}), 0u);
  EXPECT_EQ(ks::numel(S{std::int64_t{1} << 32, std::int64_t{1} << 31}), std::uint64_t{1} << 63);
  EXPECT_FALSE(ks::numel(S{std::int64_t{1} << 32, std::int64_t{1} << 32}).has_value());
  EXPECT_FALSE(ks::numel(S{3, -1}).has_value());
}

}  // namespace
