/*
 * Tests random sampling at three levels: a single Box element, the expansion of bound forms into
 * one pair per element, and whole values for nested specs. Some tests copy the generator, work out
 * the expected result from the copy's raw words, and compare value and word position with the
 * sampler's, which fixes both the formula and the number of words used. Others draw repeatedly
 * from a fixed seed and check range, spread or conformance. Each test owns its generators, so test
 * order does not matter, but within a test a draw depends on those before it.
 */
#include "korvex_spaces/sample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "korvex_base/text.hpp"
#include "korvex_spaces/conform.hpp"
#include "korvex_spaces/display.hpp"
#include "korvex_spaces/validate.hpp"
#include "value_fixtures.hpp"

namespace ks = korvex_spaces;
using korvex_base::ChaCha12;
using namespace value_fixtures;

namespace {

// Stands for an absent bound on either side when passed to the sampler.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTwoPow53 = 9007199254740992.0;

// Success becomes the text "no error", so a draw that should have been refused fails the string
// comparison with a readable message instead of reading a missing error.
std::string error_text(const tl::expected<ks::Scalar, ks::SpaceError>& r) {
  return r ? std::string("no error") : ks::to_string(r.error());
}

// Records a failure without stopping, because the gtest ASSERT macros need a void function; the
// zero returned afterwards only lets the caller carry on.
ks::Scalar draw(ChaCha12& rng, ks::DType dtype, double low, double high) {
  auto r = ks::sample_box_scalar(rng, dtype, low, high);
  EXPECT_TRUE(r.has_value()) << error_text(r);
  return r ? *r : ks::Scalar::Int(0);
}

TEST(SampleBoxScalar, RefusesBoundsInTheWrongOrder) {
  auto rng = ChaCha12::from_seed(0);
  // Integer bounds are rounded inward before they are compared: 3.5 becomes 4 and 3.7 becomes 3,
  // so the range is empty although 3.5 < 3.7. The message still quotes the bounds as given.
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
  // An infinite or NaN side falls back to the dtype's default limit, and a fractional side rounds
  // inward, so 7.9 gives 7 and -2.5 gives -2. The 64-bit defaults stop at 2^53 = 9007199254740992
  // in magnitude, up to which doubles hold every whole number exactly.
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
    // Each tracker starts at the opposite extreme, so the first draw replaces both.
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
    // The slack is 5% of the width: for 0..255 the lowest draw may be at most 12, while for -2..2
    // the slack of 0.2 forces an exact -2. With equal bounds the width is 0 and the draw must
    // match exactly.
    EXPECT_LE(static_cast<double>(lowest) - static_cast<double>(c.min), width * 0.05) << ks::display_name(c.dtype);
    EXPECT_GE(static_cast<double>(highest) - static_cast<double>(c.min), width * 0.95) << ks::display_name(c.dtype);
  }
}

TEST(SampleBoxScalar, KeepsUint64DrawsInsideBoundsAtOrAboveTwoToThe63) {
  auto rng = ChaCha12::from_seed(3);
  // The upper bound 2^64 is one past the largest uint64, so the sampler has to clamp it instead of
  // converting it directly.
  const double two63 = 9223372036854775808.0, two64 = 18446744073709551616.0;
  bool upper_quarter = false;
  for (int i = 0; i < 1000; ++i) {
    const ks::Scalar s = draw(rng, ks::DType::Uint64, two63, two64);
    // A Scalar carries uint64 values in its signed field, so those from 2^63 up read as negative
    // until cast back.
    const auto u = static_cast<std::uint64_t>(s.as_int());
    EXPECT_GE(u, std::uint64_t{1} << 63);
    // The threshold is 3 * 2^62, halfway through the drawn range 2^63..2^64. Seeing a draw above
    // it shows that the values do not cluster at the low bound.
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
    // Clamping -5 to the unsigned minimum leaves 0 as the only admitted value.
    EXPECT_EQ(static_cast<std::uint64_t>(draw(rng, ks::DType::Uint64, -5.0, 0.0).as_int()), 0u);
  }
}

TEST(SampleBoxScalar, DrawsBoundedFloatsWithTheFiftyTwoBitFormula) {
  auto rng = ChaCha12::from_seed(21);
  for (int i = 0; i < 50; ++i) {
    // The copy reads the same words that the sampler is about to use without advancing the real
    // generator; it must be taken before the draw.
    ChaCha12 copy = rng;
    const std::uint64_t w = copy.next_u64();
    // Dropping 12 bits leaves 52, scaled into [0, 1). A word of 2^63 gives 0.5 and so 2 + 4 * 0.5
    // = 4. The comparison is exact, so even a mathematically equal rearrangement of the formula
    // may fail.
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
    // Here 53 bits are kept, and u stays below 1, so 1 - u is never 0 and the logarithm stays
    // finite. For u = 0.5 the draw is 5 + 0.693 = 5.693, and mirrored below a high bound it is
    // 4.307.
    const double u = static_cast<double>(copy.next_u64() >> 11) * 0x1p-53;
    EXPECT_EQ(draw(rng, ks::DType::Float64, 5.0, kInf).as_float(), 5.0 - std::log(1.0 - u));

    // The copy is taken again because the draw above moved the real generator on.
    copy = rng;
    const double u_high = static_cast<double>(copy.next_u64() >> 11) * 0x1p-53;
    EXPECT_EQ(draw(rng, ks::DType::Float64, -kInf, 5.0).as_float(), 5.0 + std::log(1.0 - u_high));

    copy = rng;
    // Box-Muller takes two words, the first for the radius and the second for the angle, so
    // swapping these lines changes the result. The radius input is raised to the smallest normal
    // double, since a zero would make the logarithm infinite.
    const double u1 = static_cast<double>(copy.next_u64() >> 11) * 0x1p-53;
    const double u2 = static_cast<double>(copy.next_u64() >> 11) * 0x1p-53;
    const double normal = std::sqrt(-2.0 * std::log(std::max(u1, 2.2250738585072014e-308))) *
                          std::cos(6.283185307179586 * u2);
    // A NaN low and a high of -infinity both count as no bound, which selects the normal draw.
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
  // With 20000 draws the standard error is about 0.007 for the mean and 0.01 for the mean square,
  // so a tolerance of 0.05 leaves room for chance but still catches a wrong scale.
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
    // With bounds 0 and 1 the draw is rounded to 0 or 1, so exactly 0.5 already counts as true.
    EXPECT_EQ(s.as_bool(), f >= 0.5);
    trues += s.as_bool();

    copy = rng;
    const double u1 = static_cast<double>(copy.next_u64() >> 11) * 0x1p-53;
    const double u2 = static_cast<double>(copy.next_u64() >> 11) * 0x1p-53;
    const double normal = std::sqrt(-2.0 * std::log(std::max(u1, 2.2250738585072014e-308))) *
                          std::cos(6.283185307179586 * u2);
    // Without bounds the draw is normal and a nonzero rounded value means true: -0.6 rounds to -1
    // and gives true, 0.3 rounds to 0 and gives false.
    EXPECT_EQ(draw(rng, ks::DType::Bool, -kInf, kInf).as_bool(), std::fabs(normal) >= 0.5);
  }
  // About 100 of 200 are expected with a standard deviation near 7, so the limits sit more than
  // five deviations away.
  EXPECT_GT(trues, 60);
  EXPECT_LT(trues, 140);
}

TEST(SampleBoxScalar, KeepsNarrowFloatsInsideBoundsAfterRounding) {
  // Each range holds exactly one value of the storage precision; rounding the
  // f64 draw to nearest would land below the low bound about one time in five.
  auto rng = ChaCha12::from_seed(24);
  // The float 0.7f lies slightly below the double 0.7 and is therefore outside the range; the next
  // float up is the only one inside.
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
    // Here high - low overflows to infinity, so computing low + (high - low) * u directly would
    // not give a finite result.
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
  // One low for two elements does not match, so that side becomes unbounded while the matching
  // highs are kept: each side is judged by itself.
  b = ks::box_bounds(ks::BoxBounds::Elementwise{{0.0}, {1.0, 2.0}}, 2, ks::DType::Float32);
  EXPECT_EQ(b.lows, V(2, -kInf));
  EXPECT_EQ(b.highs, (V{1.0, 2.0}));
  // An empty byte string means that side is absent, and the single typed value is repeated for
  // both elements.
  b = ks::box_bounds(ks::BoxBounds::TypedUniform{{}, {0x05}}, 2, ks::DType::Uint8);
  EXPECT_EQ(b.lows, V(2, -kInf));
  EXPECT_EQ(b.highs, V(2, 5.0));
  // The typed form follows the same length rule: two int8 lows fit two elements, one high does not
  // and is dropped.
  b = ks::box_bounds(ks::BoxBounds::TypedElementwise{{0x01, 0x02}, {0x09}}, 2, ks::DType::Int8);
  EXPECT_EQ(b.lows, (V{1.0, 2.0}));
  EXPECT_EQ(b.highs, V(2, kInf));
}

// ---- Whole values ----

ks::Bytes u64_bytes(std::uint64_t v) { return le_bytes(std::vector<std::uint64_t>{v}); }

// Passing the generator by reference lets callers check afterwards how many words a refused spec
// used up.
std::string sample_error(const ks::SpaceSpec& spec, ChaCha12& rng) {
  auto r = ks::sample_with(spec, rng);
  return r ? std::string("no error") : ks::to_string(r.error());
}

// The placeholder returned on failure avoids moving out of an error result; the expectation has
// already marked the test as failed.
ks::SpaceValue sample_ok(const ks::SpaceSpec& spec, ChaCha12& rng) {
  auto r = ks::sample_with(spec, rng);
  EXPECT_TRUE(r.has_value()) << ks::to_string(spec) << ": " << (r ? "" : ks::to_string(r.error()));
  return r ? std::move(*r) : ks::SpaceValue::discrete(0);
}

// Valid specs of every kind, with the bound forms and edges where a careless
// draw leaves the space.
std::vector<ks::SpaceSpec> catalogue() {
  constexpr std::uint64_t k2Pow63 = std::uint64_t{1} << 63;
  // discrete_spec(2, kI64Max - 1) admits the two largest values: start + n - 1 still fits in
  // int64, but start + n does not, so the draw must not compute the exclusive end in signed
  // arithmetic.
  constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
  return {
      box_spec({3}, ks::DType::Float32, ks::BoxBounds::Uniform{-1.0, 1.0}),
      box_spec({2, 2}, ks::DType::Float32, ks::BoxBounds::Uniform{0.7, 0.8}),
      box_spec({4}, ks::DType::Float16, ks::BoxBounds::Uniform{0.1, 0.2}),
      box_spec({4}, ks::DType::Float32, ks::BoxBounds::Uniform{0.7, 0.7000001}),
      box_spec({4}, ks::DType::Float16, ks::BoxBounds::Uniform{0.1, 0.10009}),
      box_spec({4}, ks::DType::Float64, ks::BoxBounds::Unbounded{true}),
      box_spec({3}, ks::DType::Float32, ks::BoxBounds::Elementwise{{-kInf, 0.0, -2.0}, {kInf, kInf, -1.0}}),
      box_spec({2}, ks::DType::Float64, ks::BoxBounds::Elementwise{{-kInf, -1e308}, {3.0, 1e308}}),
      box_spec({2, 3}, ks::DType::Uint8, ks::BoxBounds::TypedUniform{{0x00}, {0xFF}}),
      box_spec({5}, ks::DType::Uint8, ks::BoxBounds::Uniform{-10.0, 300.0}),
      box_spec({5}, ks::DType::Int8, ks::BoxBounds::Uniform{-200.0, 0.0}),
      box_spec({3}, ks::DType::Int16, ks::BoxBounds::TypedElementwise{{0x00, 0x80, 0xFE, 0xFF, 0x05, 0x00},
                                                                     {0xFF, 0x7F, 0xFF, 0xFF, 0x05, 0x00}}),
      box_spec({6}, ks::DType::Uint64, ks::BoxBounds::TypedUniform{u64_bytes(k2Pow63), u64_bytes(~std::uint64_t{0})}),
      box_spec({6}, ks::DType::Uint64,
               ks::BoxBounds::TypedUniform{u64_bytes(k2Pow63 + 1), u64_bytes(k2Pow63 + 3)}),
      box_spec({6}, ks::DType::Int64,
               ks::BoxBounds::TypedUniform{u64_bytes(static_cast<std::uint64_t>(kI64Max - 2)),
                                           u64_bytes(static_cast<std::uint64_t>(kI64Max))}),
      box_spec({2}, ks::DType::Uint64, ks::BoxBounds::Uniform{9223372036854775808.0, 18446744073709551616.0}),
      box_spec({4}, ks::DType::Bool, ks::BoxBounds::Uniform{0.0, 1.0}),
      box_spec({4}, ks::DType::Bool, ks::BoxBounds::Unbounded{false}),
      discrete_spec(5),
      discrete_spec(3, -1),
      discrete_spec(1, kI64Max),
      discrete_spec(2, kI64Max - 1),
      ks::SpaceSpec({}, ks::DType::Uint8, ks::SpaceKind(ks::DiscreteSpec{256, 0})),
      multi_binary_spec({2, 3}),
      ks::SpaceSpec({2, 2}, ks::DType::Int64, ks::SpaceKind(ks::MultiDiscreteSpec{{2, 3, 4, 5}})),
      text_spec(1, 10),
      text_spec(3, 3),
      text_spec(1, 6, "ab\xC3\xA9\xE2\x82\xAC"),
      dict_spec({{"a", discrete_spec(2)}, {"b", text_spec(1, 2, "xy")}}),
      tuple_spec({discrete_spec(2), multi_binary_spec({3}),
                  dict_spec({{"inner", box_spec({1}, ks::DType::Float32, ks::BoxBounds::Uniform{0.0, 1.0})}})}),
      tuple_spec({}),
      dict_spec({}),
  };
}

TEST(SampleWith, EverySampleConformsToItsValidSpec) {
  auto rng = ChaCha12::from_seed(2024);
  for (const auto& spec : catalogue()) {
    // Checking validity first separates a wrong catalogue entry from a sampler fault. The error in
    // the message is read only when the assertion fails, as gtest evaluates streamed text only
    // then.
    ASSERT_TRUE(ks::validate_space(spec).has_value())
        << ks::to_string(spec) << ": " << ks::to_string(ks::validate_space(spec).error());
    // The generator runs on across specs, so adding or moving a catalogue entry changes the draws
    // of those after it.
    for (int i = 0; i < 300; ++i) {
      const ks::SpaceValue v = sample_ok(spec, rng);
      const ks::ConformOutcome outcome = ks::conform(spec, v);
      ASSERT_TRUE(outcome.is_conforms()) << ks::to_string(spec) << ": " << ks::to_string(outcome.error) << " for "
                                         << ks::debug_string(v);
    }
  }
}

TEST(SampleWith, OneSeedReproducesOneSequenceOfValues) {
  const auto specs = catalogue();
  auto a = ChaCha12::from_seed(99);
  auto b = ChaCha12::from_seed(99);
  auto other = ChaCha12::from_seed(100);
  int differing = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& spec : specs) {
      // Each generator must sample each spec once per round; skipping one would put a and b out of
      // step for the rest of the test.
      const ks::SpaceValue va = sample_ok(spec, a);
      EXPECT_EQ(va, sample_ok(spec, b)) << ks::to_string(spec);
      differing += !(va == sample_ok(spec, other));
    }
  }
  EXPECT_EQ(a.word_pos(), b.word_pos());
  // Most values differ under another seed (a few specs admit one value only).
  EXPECT_GT(differing, static_cast<int>(specs.size()) * 2);
}

TEST(SampleWith, DrawsCompositesInWalkOrderFromOneGenerator) {
  const ks::SpaceSpec first = discrete_spec(1000), second = text_spec(2, 5), third = multi_binary_spec({7});
  // One generator draws the composite and the other its members one by one from the same seed, so
  // equal results show that a composite adds no draws of its own.
  auto whole = ChaCha12::from_seed(8);
  auto parts = ChaCha12::from_seed(8);
  // Dict entries follow the spec's key list, not the sorted key order.
  const ks::SpaceValue dict = sample_ok(dict_spec({{"z", first}, {"a", second}, {"m", third}}), whole);
  // Declarators in one statement are initialized left to right, so the draws run z, a, m as in the
  // key list.
  const ks::SpaceValue z = sample_ok(first, parts), a = sample_ok(second, parts), m = sample_ok(third, parts);
  ks::ValueMap expected;
  expected.emplace("z", z);
  expected.emplace("a", a);
  expected.emplace("m", m);
  EXPECT_EQ(dict, ks::SpaceValue::dict(std::move(expected)));

  // Both generators continue from where the dict left them, so a surplus or missing word there
  // would also upset this comparison.
  const ks::SpaceValue tuple = sample_ok(tuple_spec({third, first}), whole);
  ks::ValueList items;
  items.push_back(sample_ok(third, parts));
  items.push_back(sample_ok(first, parts));
  EXPECT_EQ(tuple, ks::SpaceValue::tuple(std::move(items)));
  EXPECT_EQ(whole.word_pos(), parts.word_pos());
}

TEST(SampleWith, TakesEachMultiBinaryElementFromTheTopBitOfAWord) {
  auto rng = ChaCha12::from_seed(12);
  ChaCha12 copy = rng;
  const ks::SpaceValue v = sample_ok(multi_binary_spec({2, 5}), rng);
  ks::Bytes expected;
  // Each element uses a whole 32-bit word and keeps only its highest bit, hence 10 words for a 2
  // by 5 shape.
  for (int i = 0; i < 10; ++i) expected.push_back(static_cast<std::uint8_t>(copy.next_u32() >> 31));
  EXPECT_EQ(v, ks::SpaceValue::multi_binary(expected));
  EXPECT_EQ(rng.word_pos(), 10u);
}

TEST(SampleWith, SamplesDiscreteEdgesAndRefusesEmptyRanges) {
  auto rng = ChaCha12::from_seed(13);
  constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(sample_ok(discrete_spec(1, -7), rng), ks::SpaceValue::discrete(-7));
    EXPECT_EQ(sample_ok(discrete_spec(1, kI64Max), rng), ks::SpaceValue::discrete(kI64Max));
  }
  EXPECT_EQ(sample_error(discrete_spec(0), rng), "$: cannot sample Discrete space with n=0");
  EXPECT_EQ(sample_error(discrete_spec(-4), rng), "$: cannot sample Discrete space with n=-4");
  EXPECT_EQ(sample_error(multi_discrete_spec({3, 0}), rng),
            "$: cannot sample MultiDiscrete space with a non-positive dimension");
  EXPECT_EQ(sample_error(ks::SpaceSpec({}, ks::DType::Unspecified, std::nullopt), rng),
            "$: space spec is missing");
  // A failure deep inside a composite is reported at the root, after the
  // draws that came before it.
  const std::uint64_t before = rng.word_pos();
  // The path in the message is "$" even though the bad spec sits under key x of the second item.
  EXPECT_EQ(sample_error(tuple_spec({discrete_spec(2), dict_spec({{"x", discrete_spec(0)}})}), rng),
            "$: cannot sample Discrete space with n=0");
  // The first item had already used one word, and a failed sample does not rewind the generator.
  EXPECT_EQ(rng.word_pos(), before + 1);
}

TEST(SampleWith, DrawsTextLengthsAndCharactersFromTheCharset) {
  auto rng = ChaCha12::from_seed(14);
  // These 67 characters are what a text spec without its own charset draws from.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,!?";
  std::set<char> seen;
  for (int i = 0; i < 300; ++i) {
    const ks::SpaceValue v = sample_ok(text_spec(3, 3), rng);
    ASSERT_NE(v.as_text(), nullptr);
    ASSERT_EQ(v.as_text()->size(), 3u);
    for (char c : *v.as_text()) {
      EXPECT_NE(alphabet.find(c), std::string::npos) << c;
      seen.insert(c);
    }
  }
  // The loop draws 900 characters, about 13 for each of the 67, so a missing one points to a
  // character that cannot be reached.
  EXPECT_EQ(seen.size(), alphabet.size());
  EXPECT_EQ(sample_ok(text_spec(0, 0), rng), ks::SpaceValue::text(""));
  std::set<std::size_t> lengths;
  for (int i = 0; i < 200; ++i) {
    const ks::SpaceValue v = sample_ok(text_spec(2, 4, "ab"), rng);
    EXPECT_EQ(v.as_text()->find_first_not_of("ab"), std::string::npos) << *v.as_text();
    lengths.insert(v.as_text()->size());
  }
  // Both length limits are inclusive.
  EXPECT_EQ(lengths, (std::set<std::size_t>{2, 3, 4}));
}

TEST(SampleWith, KeepsDrawnTextValidUtf8WhateverTheCharset) {
  auto rng = ChaCha12::from_seed(15);
  for (int i = 0; i < 50; ++i) {
    // In this charset 0xFF can never occur in UTF-8 and 0xC3 is a lead byte with nothing after it,
    // so picking raw bytes would give invalid text. Length is checked in code points because one
    // character may take several bytes.
    const ks::SpaceValue v = sample_ok(text_spec(4, 4, "a\xFF\xC3"), rng);
    EXPECT_TRUE(korvex_base::is_utf8(*v.as_text()));
    EXPECT_EQ(korvex_base::count_code_points(*v.as_text()), 4u);
  }
}

TEST(SampleWith, BuildsBoxTensorsOfTheSpecsShapeAndDtype) {
  auto rng = ChaCha12::from_seed(16);
  // Equal bounds make the contents predictable: six one-byte elements, each 3.
  const ks::SpaceValue v = sample_ok(box_spec({2, 3}, ks::DType::Uint8, ks::BoxBounds::Uniform{3.0, 3.0}), rng);
  ASSERT_NE(v.as_tensor(), nullptr);
  EXPECT_EQ(v.as_tensor()->dtype(), ks::DType::Uint8);
  EXPECT_EQ(v.as_tensor()->shape(), (ks::Shape{2, 3}));
  const auto bytes = v.as_tensor()->to_contiguous_bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.span().begin(), bytes.span().end()), std::vector<std::uint8_t>(6, 3));

  // An unspecified dtype (refused by validation) still yields float32.
  const ks::SpaceValue f = sample_ok(box_spec({2}, ks::DType::Unspecified, ks::BoxBounds::Uniform{1.0, 1.0}), rng);
  EXPECT_EQ(f.as_tensor()->dtype(), ks::DType::Float32);
  EXPECT_EQ(f.as_tensor()->shape(), (ks::Shape{2}));

  // A zero extent (also refused by validation) draws nothing.
  const std::uint64_t before = rng.word_pos();
  const ks::SpaceValue empty = sample_ok(box_spec({2, 0}, ks::DType::Float32, ks::BoxBounds::Unbounded{}), rng);
  EXPECT_EQ(empty.as_tensor()->numel(), 0u);
  EXPECT_EQ(rng.word_pos(), before);
}

TEST(SampleWith, RefusesShapesWhoseElementCountOverflowsInsteadOfAllocating) {
  auto rng = ChaCha12::from_seed(17);
  // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits, so an unchecked product would pass for an
  // empty tensor. Further down, 2^62 elements fit, but at 8 bytes each they need 2^65.
  const std::int64_t big = std::int64_t{1} << 32;
  EXPECT_EQ(sample_error(multi_binary_spec({big, big}), rng),
            "$: MultiBinary shape has an invalid or too-large dimension");
  EXPECT_EQ(sample_error(multi_binary_spec({3, -1}), rng),
            "$: MultiBinary shape has an invalid or too-large dimension");
  EXPECT_EQ(sample_error(box_spec({big, big}, ks::DType::Float32, ks::BoxBounds::Unbounded{}), rng),
            "$: tensor size overflows usize");
  // The element count fits, the byte count does not.
  EXPECT_EQ(sample_error(box_spec({std::int64_t{1} << 62}, ks::DType::Float64, ks::BoxBounds::Unbounded{}), rng),
            "$: tensor size overflows usize");
  EXPECT_EQ(sample_error(box_spec({2, -3}, ks::DType::Float32, ks::BoxBounds::Unbounded{}), rng),
            "$: negative dimension -3 in shape");
  // The shape checks run before the first draw, so a refused shape leaves the generator untouched.
  EXPECT_EQ(rng.word_pos(), 0u);
}

TEST(SampleWith, DrawsExactTypedUint64BoundsBeyondDoublePrecision) {
  // 2^63 + 1 ... 2^63 + 3 have no exact f64 form; each must still be drawn.
  auto rng = ChaCha12::from_seed(18);
  // Doubles near 2^63 are 2048 apart, so base + 1 and base + 3 would both collapse to 2^63. The
  // bounds therefore have to stay integers all the way from their bytes to the draw.
  const std::uint64_t base = std::uint64_t{1} << 63;
  const auto spec = box_spec({1}, ks::DType::Uint64, ks::BoxBounds::TypedUniform{u64_bytes(base + 1), u64_bytes(base + 3)});
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 200; ++i) {
    const ks::SpaceValue v = sample_ok(spec, rng);
    const auto bytes = v.as_tensor()->to_contiguous_bytes();
    std::uint64_t x = 0;
    // Copying the bytes avoids reading a uint64 through a pointer that may not be aligned for it.
    std::memcpy(&x, bytes.data(), 8);
    seen.insert(x);
  }
  EXPECT_EQ(seen, (std::set<std::uint64_t>{base + 1, base + 2, base + 3}));
}

}  // namespace
