/*
 * Checks how a value is judged against a space: it conforms, is a mismatch (wrong kind, shape,
 * dtype, key or count, or NaN), or is a violation (right structure, but outside Box bounds or text
 * limits). Most tests are tables of spec, value and expected text passed to run, which compares
 * kind, path and message in one string. The order of checks is part of what is tested, because a
 * value with several faults gets one report. The last tests cover contains, which folds both
 * failures into one error, and ValidationPolicy, which decides what becomes of a violation.
 */
#include "korvex_spaces/conform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "korvex_spaces/value_fixtures.hpp"

namespace ks = korvex_spaces;
using ks::BoxBounds;
using ks::ConformOutcome;
using ks::DType;
using ks::PolicyOutcome;
using ks::SpaceSpec;
using ks::SpaceValue;
using ks::ValidationPolicy;
using namespace value_fixtures;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// "conforms", "mismatch $.a: text", "violation $: text".
std::string outcome_text(const ConformOutcome& o) {
  switch (o.kind) {
    case ConformOutcome::Kind::Conforms:
      return "conforms";
    case ConformOutcome::Kind::Mismatch:
      return "mismatch " + ks::to_string(o.error);
    case ConformOutcome::Kind::Violation:
      return "violation " + ks::to_string(o.error);
  }
  // Reached only if kind holds none of the three values. Leaving out a default label lets the
  // compiler warn when a new kind is not handled above.
  return "?";
}

// One table row; name is printed on failure to tell the rows apart, and expected is in the form
// outcome_text produces.
struct Case {
  std::string name;
  SpaceSpec spec;
  SpaceValue value;
  std::string expected;
};

void run(const std::vector<Case>& cases) {
  // EXPECT and not ASSERT, so one failing row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(outcome_text(ks::conform(c.spec, c.value)), c.expected) << c.name;
}

// Absent bounds (nullopt) and a bounds object that limits nothing are different specs, and the
// tests below use both.
SpaceSpec f32_box(ks::Shape shape, std::optional<BoxBounds> bounds) {
  return box_spec(std::move(shape), DType::Float32, std::move(bounds));
}

// ---- Discrete, MultiDiscrete, MultiBinary ---------------------------------------

TEST(ConformDiscrete, AdmitsExactlyItsRange) {
  // The arguments are the count and the start, so (3, -1) admits -1, 0 and 1, shown as the
  // half-open range [-1, 2). Near the top of int64 the end cannot be represented: (max - 2) + 3 is
  // max + 1, so a plain sum would overflow, and the message writes "i64::MAX+1" instead. In the
  // widest case, min + max is -1, which makes -2 the last admitted value.
  run({
      {"low end", discrete_spec(3, -1), SpaceValue::discrete(-1), "conforms"},
      {"middle", discrete_spec(3, -1), SpaceValue::discrete(0), "conforms"},
      {"high end", discrete_spec(3, -1), SpaceValue::discrete(1), "conforms"},
      {"past end", discrete_spec(3, -1), SpaceValue::discrete(2), "mismatch $: value 2 not in range [-1, 2)"},
      {"below", discrete_spec(3, -1), SpaceValue::discrete(-2), "mismatch $: value -2 not in range [-1, 2)"},
      {"top of i64", discrete_spec(3, kI64Max - 2), SpaceValue::discrete(kI64Max), "conforms"},
      {"end past i64", discrete_spec(3, kI64Max - 2), SpaceValue::discrete(0),
       "mismatch $: value 0 not in range [9223372036854775805, i64::MAX+1)"},
      {"whole i64 span", discrete_spec(kI64Max, std::numeric_limits<std::int64_t>::min()),
       SpaceValue::discrete(-2), "conforms"},
      {"end of the whole span", discrete_spec(kI64Max, std::numeric_limits<std::int64_t>::min()),
       SpaceValue::discrete(-1), "mismatch $: value -1 not in range [-9223372036854775808, -1)"},
      {"wrong variant", discrete_spec(3), SpaceValue::text("1"), "mismatch $: expected Discrete value"},
  });
}

TEST(ConformMultiDiscrete, ChecksCountThenEachEntry) {
  // Entry i must lie in [0, nvec[i]), and the first bad entry is the one reported: for {-1, 3}
  // against {2, 3} both are wrong, but the message names index 0.
  run({
      {"fits", multi_discrete_spec({2, 3}), SpaceValue::multi_discrete({1, 2}), "conforms"},
      {"too many", multi_discrete_spec({2, 3}), SpaceValue::multi_discrete({1, 2, 0}),
       "mismatch $: MultiDiscrete size mismatch: expected 2, got 3"},
      {"high entry", multi_discrete_spec({2, 3}), SpaceValue::multi_discrete({1, 3}),
       "mismatch $: value[1] = 3 not in range [0, 3)"},
      {"negative entry", multi_discrete_spec({2, 3}), SpaceValue::multi_discrete({-1, 3}),
       "mismatch $: value[0] = -1 not in range [0, 2)"},
      {"wrong variant", multi_discrete_spec({2}), SpaceValue::multi_binary({1}),
       "mismatch $: expected MultiDiscrete value"},
  });
}

TEST(ConformMultiBinary, ChecksOnlyTheCount) {
  // Elements are not checked to be 0 or 1, so bytes of 7 conform. The empty value in the huge case
  // matters: 2^40 x 2^40 is 2^80, which wraps to 0 in 64 bits and would equal the empty count if
  // the product were not checked for overflow.
  run({
      {"bytes of 7", multi_binary_spec({2, 2}), SpaceValue::multi_binary({7, 7, 0, 1}), "conforms"},
      {"short", multi_binary_spec({2, 2}), SpaceValue::multi_binary({0, 1, 1}),
       "mismatch $: MultiBinary size mismatch: expected 4, got 3"},
      {"negative extent", multi_binary_spec({-1}), SpaceValue::multi_binary({}),
       "mismatch $: MultiBinary shape has an invalid or too-large dimension"},
      {"huge extent", multi_binary_spec({1LL << 40, 1LL << 40}), SpaceValue::multi_binary({}),
       "mismatch $: MultiBinary shape has an invalid or too-large dimension"},
      {"wrong variant", multi_binary_spec({1}), SpaceValue::discrete(1), "mismatch $: expected MultiBinary value"},
  });
}

// ---- Text ------------------------------------------------------------------------------

TEST(ConformText, CountsCharactersAndChecksTheCharset) {
  // Each of the three characters takes two bytes. Counting bytes would give 6 and break the
  // maximum of 4 in the first row.
  const std::string three_chars_six_bytes = "\xc3\xa4\xc3\xb6\xc3\xbc";  // äöü
  // Length is checked before the charset, and failing either is a violation, since the value is
  // still a text. In "aäcbé" both 'c' and 'é' are foreign and the earlier one is named. That
  // literal is split after \xa4 because a hex escape takes in every hex digit that follows, and
  // 'c' is one.
  run({
      {"length in characters", text_spec(1, 4), SpaceValue::text(three_chars_six_bytes), "conforms"},
      {"below minimum", text_spec(4, 8), SpaceValue::text(three_chars_six_bytes),
       "violation $: text length 3 below minimum 4"},
      {"above maximum", text_spec(1, 2), SpaceValue::text("abc"), "violation $: text length 3 exceeds maximum 2"},
      {"length before charset", text_spec(1, 2, "a"), SpaceValue::text("xyz"),
       "violation $: text length 3 exceeds maximum 2"},
      {"first foreign character", text_spec(0, 9, "ab\xc3\xa4"), SpaceValue::text("a\xc3\xa4" "cb\xc3\xa9"),
       "violation $: character 'c' not in charset"},
      {"multi-byte foreign character", text_spec(0, 9, "ab\xc3\xa4"), SpaceValue::text("b\xc3\xa9"),
       "violation $: character '\xc3\xa9' not in charset"},
      {"empty charset admits all", text_spec(0, 9), SpaceValue::text("\xf0\x9f\x99\x82!"), "conforms"},
      {"empty text", text_spec(0, 9, "a"), SpaceValue::text(""), "conforms"},
      {"wrong variant", text_spec(0, 9), SpaceValue::discrete(1), "mismatch $: expected Text value"},
  });
}

// ---- Box -------------------------------------------------------------------------------

TEST(ConformBox, ChecksVariantShapeAndDtypeFirst) {
  // The values used below are all zeros, inside these bounds, so a failure can only come from the
  // kind, shape or dtype check.
  const auto uniform = BoxBounds(BoxBounds::Uniform{0.0, 1.0});
  // The rank row has three elements on both sides, so comparing element counts would not catch it;
  // the extents themselves must match. An unspecified dtype in the spec is no wildcard and matches
  // Float32 no more than Float64 does.
  run({
      {"wrong variant", f32_box({2}, uniform), SpaceValue::discrete(0), "mismatch $: expected Box value"},
      {"rank", f32_box({3, 1}, uniform), f32_value({0, 0, 0}, {3}),
       "mismatch $: shape mismatch: expected [3, 1], got [3]"},
      {"extent", f32_box({2, 3}, uniform), f32_value({0, 0, 0, 0}, {2, 2}),
       "mismatch $: shape mismatch: expected [2, 3], got [2, 2]"},
      {"dtype", box_spec({2}, DType::Float64, uniform), f32_value({0, 0}, {2}),
       "mismatch $: dtype mismatch: expected Float64, got Float32"},
      {"unspecified dtype", box_spec({2}, DType::Unspecified, uniform), f32_value({0, 0}, {2}),
       "mismatch $: dtype mismatch: expected Unspecified, got Float32"},
  });
}

TEST(ConformBox, UniformBoundsAreInclusiveAndNaNIsAlwaysAMismatch) {
  const auto unit = BoxBounds(BoxBounds::Uniform{0.0, 1.0});
  // A NaN is a mismatch even when an earlier element is already out of bounds, so the walk over
  // float elements cannot stop at the first violation: {2.0, NaN} reports element 1, not element
  // 0. NaN is looked for even with no bounds at all. On the bound side, NaN or an infinity
  // switches that side off while the other still applies, so {NaN, 1.0} lets -1e30 through and
  // refuses 3.0.
  run({
      {"inclusive", f32_box({2}, unit), f32_value({0.0f, 1.0f}, {2}), "conforms"},
      {"above", f32_box({2}, unit), f32_value({0.5f, 2.0f}, {2}),
       "violation $: Box value at element 1 out of bounds: above high bound"},
      {"below", f32_box({2}, unit), f32_value({-0.5f, 0.5f}, {2}),
       "violation $: Box value at element 0 out of bounds: below low bound"},
      {"first violation wins", f32_box({2}, unit), f32_value({2.0f, -1.0f}, {2}),
       "violation $: Box value at element 0 out of bounds: above high bound"},
      {"NaN first", f32_box({2}, unit), f32_value({kNaNf, 2.0f}, {2}), "mismatch $: Box value at element 0 is NaN"},
      {"NaN after violation", f32_box({2}, unit), f32_value({2.0f, kNaNf}, {2}),
       "mismatch $: Box value at element 1 is NaN"},
      {"NaN without bounds", f32_box({2}, BoxBounds(BoxBounds::Unbounded{true})), f32_value({0.0f, kNaNf}, {2}),
       "mismatch $: Box value at element 1 is NaN"},
      {"NaN with absent bounds", f32_box({1}, std::nullopt), f32_value({kNaNf}, {1}),
       "mismatch $: Box value at element 0 is NaN"},
      {"infinite and NaN bounds bound nothing", f32_box({3}, BoxBounds(BoxBounds::Uniform{-kInf, kNaN})),
       f32_value({-1e30f, 1e30f, std::numeric_limits<float>::infinity()}, {3}), "conforms"},
      {"one finite side", f32_box({2}, BoxBounds(BoxBounds::Uniform{kNaN, 1.0})), f32_value({-1e30f, 3.0f}, {2}),
       "violation $: Box value at element 1 out of bounds: above high bound"},
  });
}

TEST(ConformBox, ElementwiseBoundsApplyPerElementInRowMajorOrder) {
  // Every element has limits of its own, and the last has no lower limit because its low is
  // -infinity.
  const auto bounds = BoxBounds(BoxBounds::Elementwise{{0, 0, 0, -kInf}, {1, 2, 3, 0}});
  // A transposed view: its row-major elements are 0, 2, 1, 3 of the buffer.
  auto view = ks::Tensor::from_storage(ks::Storage::from_slice(le_bytes<float>({0.5f, 1.5f, 2.5f, -7.0f})),
                                       DType::Float32, {2, 2}, ks::Shape{1, 2}, 0);
  ASSERT_TRUE(view);
  // The strided row tells logical order from buffer order. Read in row-major order the view is
  // 0.5, 2.5, 1.5, -7, and 2.5 exceeds the high bound 2 of element 1. Read in buffer order, 0.5,
  // 1.5, 2.5, -7 would fit all four limits and wrongly conform.
  run({
      {"within", f32_box({2, 2}, bounds), f32_value({1, 2, 3, -1e9f}, {2, 2}), "conforms"},
      {"third element", f32_box({2, 2}, bounds), f32_value({1, 2, 3.5f, 0}, {2, 2}),
       "violation $: Box value at element 2 out of bounds: above high bound"},
      {"strided value", f32_box({2, 2}, bounds), SpaceValue::tensor(*view),
       "violation $: Box value at element 1 out of bounds: above high bound"},
      {"length", f32_box({2, 2}, BoxBounds(BoxBounds::Elementwise{{0, 0, 0, 0}, {1, 1, 1}})),
       f32_value({0, 0, 0, 0}, {2, 2}),
       "mismatch $: Box elementwise bounds length mismatch: expected 4 elements, got low=4, high=3"},
  });
}

TEST(ConformBox, TypedBoundsCompareExactlyInTheDtype) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // The high bound is 2^63, which would be negative if read as a signed number. The element equal
  // to it must pass, and the uint64 maximum must not.
  const auto u64_bounds = BoxBounds(BoxBounds::TypedUniform{le_bytes<std::uint64_t>({1}), le_bytes<std::uint64_t>({1ULL << 63})});
  const auto i16_elementwise =
      BoxBounds(BoxBounds::TypedElementwise{le_bytes<std::int16_t>({-5, 0}), le_bytes<std::int16_t>({5, 0})});
  // In typed bounds an infinity is compared like any other value: an infinite element equals the
  // high bound and passes, while the low bound of 0 still refuses -1.
  const auto f32_inf = BoxBounds(
      BoxBounds::TypedUniform{le_bytes<float>({0.0f}), le_bytes<float>({std::numeric_limits<float>::infinity()})});
  // The last three rows break the byte lengths. For Int16, 3 bytes cannot be split into elements.
  // A uniform side must decode to exactly one element, and 4 bytes make two. An elementwise side
  // needs one per Box element, and 2 bytes make one where two are expected. All are mismatches,
  // although the fault lies in the spec and not in the value.
  run({
      {"uint64 compares unsigned", box_spec({2}, DType::Uint64, u64_bounds),
       SpaceValue::tensor(tensor_of<std::uint64_t>({1ULL << 63, top}, {2}, DType::Uint64)),
       "violation $: Box value at element 1 out of bounds: above high bound"},
      {"uint64 low", box_spec({1}, DType::Uint64, u64_bounds),
       SpaceValue::tensor(tensor_of<std::uint64_t>({0}, {1}, DType::Uint64)),
       "violation $: Box value at element 0 out of bounds: below low bound"},
      {"int16 elementwise", box_spec({2}, DType::Int16, i16_elementwise),
       SpaceValue::tensor(tensor_of<std::int16_t>({-5, 1}, {2}, DType::Int16)),
       "violation $: Box value at element 1 out of bounds: above high bound"},
      {"typed infinity is a bound", box_spec({2}, DType::Float32, f32_inf),
       SpaceValue::tensor(tensor_of<float>({std::numeric_limits<float>::infinity(), -1.0f}, {2}, DType::Float32)),
       "violation $: Box value at element 1 out of bounds: below low bound"},
      {"bad byte length", box_spec({2}, DType::Int16, BoxBounds(BoxBounds::TypedUniform{{1, 2, 3}, {0, 0}})),
       SpaceValue::tensor(tensor_of<std::int16_t>({0, 0}, {2}, DType::Int16)),
       "mismatch $: cannot decode typed Box bounds: byte length 3 is not a multiple of element size 2 for Int16"},
      {"uniform needs one element", box_spec({2}, DType::Int16, BoxBounds(BoxBounds::TypedUniform{{0, 0}, {0, 0, 0, 0}})),
       SpaceValue::tensor(tensor_of<std::int16_t>({0, 0}, {2}, DType::Int16)),
       "mismatch $: Box typed bounds length mismatch: expected 1 elements, got 2"},
      {"elementwise needs n elements", box_spec({2}, DType::Int16, BoxBounds(BoxBounds::TypedElementwise{{0, 0}, {0, 0}})),
       SpaceValue::tensor(tensor_of<std::int16_t>({0, 0}, {2}, DType::Int16)),
       "mismatch $: Box typed bounds length mismatch: expected 2 elements, got 1"},
  });
}

TEST(ConformBox, IntegerElementsCompareExactlyWithFloatBounds) {
  // Fractional bounds on integer elements: 0 and 2 lie inside [-0.5, 2.5], and 3 does not.
  const auto bounds = BoxBounds(BoxBounds::Uniform{-0.5, 2.5});
  // The last row has a bound that int64 cannot hold: its maximum is about 9.22e18, below 9.3e18,
  // so the value conforms, but casting the bound to int64 would overflow. Integers have no NaN, so
  // without bounds there is nothing to look for in the elements.
  run({
      {"within", box_spec({2}, DType::Int32, bounds), SpaceValue::tensor(tensor_of<std::int32_t>({0, 2}, {2}, DType::Int32)),
       "conforms"},
      {"above", box_spec({2}, DType::Int32, bounds), SpaceValue::tensor(tensor_of<std::int32_t>({0, 3}, {2}, DType::Int32)),
       "violation $: Box value at element 1 out of bounds: above high bound"},
      {"bool within unit", box_spec({2}, DType::Bool, BoxBounds(BoxBounds::Uniform{0.0, 1.0})),
       SpaceValue::tensor(tensor_of<std::uint8_t>({0, 1}, {2}, DType::Bool)), "conforms"},
      {"no bounds skips the elements", box_spec({2}, DType::Uint8, BoxBounds(BoxBounds::Unbounded{false})),
       SpaceValue::tensor(tensor_of<std::uint8_t>({0, 255}, {2}, DType::Uint8)), "conforms"},
      {"i64 max against 9.3e18", box_spec({1}, DType::Int64, BoxBounds(BoxBounds::Uniform{0.0, 9.3e18})),
       SpaceValue::tensor(tensor_of<std::int64_t>({kI64Max}, {1}, DType::Int64)), "conforms"},
  });
}

TEST(ConformBox, FloatBoundsBetweenFloat32ValuesAreComparedExactly) {
  // 0.1f lies just above 0.1 and 0.3f just above 0.3.
  const auto bounds = BoxBounds(BoxBounds::Uniform{0.1, 0.3});
  // Rounding the bounds to float32 would make 0.3f equal to its bound and let it pass, and would
  // do the same for no other row here. Bounds outside the dtype must not be clamped either: with
  // 300 clamped to 255, the uint8 value 255 would pass, though it is below the low bound.
  run({
      {"0.1f is inside", f32_box({2}, bounds), f32_value({0.1f, 0.2f}, {2}), "conforms"},
      {"0.3f is above", f32_box({2}, bounds), f32_value({0.2f, 0.3f}, {2}),
       "violation $: Box value at element 1 out of bounds: above high bound"},
      {"float below 0.1", f32_box({1}, bounds), f32_value({std::nextafter(0.1f, 0.0f)}, {1}),
       "violation $: Box value at element 0 out of bounds: below low bound"},
      {"bounds beyond the dtype", box_spec({1}, DType::Uint8, BoxBounds(BoxBounds::Uniform{300.0, 400.0})),
       SpaceValue::tensor(tensor_of<std::uint8_t>({255}, {1}, DType::Uint8)),
       "violation $: Box value at element 0 out of bounds: below low bound"},
      {"bounds around the dtype", box_spec({2}, DType::Int8, BoxBounds(BoxBounds::Uniform{-1e300, 1e300})),
       SpaceValue::tensor(tensor_of<std::int8_t>({-128, 127}, {2}, DType::Int8)), "conforms"},
  });
}

// Uniform bounds take a faster element walk than per-element bounds; the two
// must agree on every value, so compare them over many generated cases.
TEST(ConformBox, UniformAndPerElementBoundsAgree) {
  // Mostly values on or next to the limits of the dtypes, where the two walks are likeliest to
  // differ: -129 is just below int8, 256 just above uint8, 2^63 just above int64, and 1.5e19 fits
  // uint64 but not int64. Fractions, infinities and NaN are drawn too.
  const double specials[] = {-kInf, -1e300, -9223372036854775808.0, -300, -129, -1.5, -1, -0.5, 0, 0.1, 0.3,
                             1, 2.5, 127, 255, 256, 65535.5, 9223372036854775808.0, 1.5e19, 1e300, kInf, kNaN};
  const DType dtypes[] = {DType::Uint8, DType::Int8,  DType::Int16,   DType::Uint32,
                          DType::Int64, DType::Uint64, DType::Float32, DType::Float64};
  // A fixed seed makes a failing round come back on the next run of the same binary. It must not
  // be zero, because shifts and xors of zero stay zero.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto pick = [&] { return specials[next() % std::size(specials)]; };
  // Float dtypes take their bytes from v and ignore bits. Integer dtypes do the reverse and keep
  // as many bytes of bits as the element is wide, which on a little-endian host are the low ones.
  auto element_bytes = [&](DType dtype, double v, std::uint64_t bits) {
    ks::Bytes out;
    if (dtype == DType::Float32) return le_bytes<float>({static_cast<float>(v)});
    if (dtype == DType::Float64) return le_bytes<double>({v});
    out.resize(ks::element_size(dtype));
    std::memcpy(out.data(), &bits, out.size());  // any bit pattern is an element
    return out;
  };

  // Indexed by the numeric value of the outcome kind, so those values must stay within 0 to 2.
  std::size_t seen[3] = {0, 0, 0};  // conforms, mismatches, violations
  for (int round = 0; round < 3000; ++round) {
    const DType dtype = dtypes[next() % std::size(dtypes)];
    // Lengths run from 1 to 150, so an empty Box is not among the cases.
    const std::size_t n = 1 + next() % 150;
    // Mostly one repeated element so that violations stay rare and land anywhere.
    const double common = pick();
    // One time in four all 64 bits are random. Otherwise the number is below 300, which keeps wide
    // integers close to the small bounds in specials.
    const std::uint64_t common_bits = next() % 4 == 0 ? next() : next() % 300;
    ks::Bytes data;
    for (std::size_t j = 0; j < n; ++j) {
      // About one element in 40 is drawn afresh, so an array of 150 gets around four outliers at
      // unpredictable positions.
      const bool odd = next() % 40 == 0;
      auto e = element_bytes(dtype, odd ? pick() : common, odd ? next() : common_bits);
      data.insert(data.end(), e.begin(), e.end());
    }
    // The buffer is moved into the tensor and must not be used afterwards; the next round declares
    // a new one.
    const SpaceValue value = SpaceValue::tensor(*ks::Tensor::from_vec(std::move(data), {static_cast<std::int64_t>(n)}, dtype));

    // The two are drawn independently, so low may exceed high or either may be NaN. Conform is
    // called on the spec without validating it, and both walks must agree on such bounds as well.
    const double low = pick();
    const double high = pick();
    const ConformOutcome uniform = ks::conform(box_spec({static_cast<std::int64_t>(n)}, dtype, BoxBounds(BoxBounds::Uniform{low, high})), value);
    const ConformOutcome per_element = ks::conform(
        box_spec({static_cast<std::int64_t>(n)}, dtype,
                 BoxBounds(BoxBounds::Elementwise{std::vector<double>(n, low), std::vector<double>(n, high)})),
        value);
    // Comparing the texts covers the kind, the element index and the message together. ASSERT ends
    // the test at the first difference, and the dtype and bounds are printed with it.
    ASSERT_EQ(outcome_text(uniform), outcome_text(per_element))
        << "dtype " << ks::debug_name(dtype) << " low " << low << " high " << high;

    // Typed bounds in the Box's own dtype.
    const ks::Bytes tlow = element_bytes(dtype, low, next() % 4 == 0 ? next() : next() % 300);
    // For integer dtypes the double is ignored and the second number supplies the bytes. On a
    // little-endian host, 299 is 0x012B and becomes 0x2B, or 43, as a uint8 bound.
    const ks::Bytes thigh = element_bytes(dtype, high, next() % 4 == 0 ? next() : next() % 300);
    ks::Bytes lows, highs;
    // Repeating the same element n times gives per-element bounds that mean the same as the
    // uniform pair.
    for (std::size_t j = 0; j < n; ++j) {
      lows.insert(lows.end(), tlow.begin(), tlow.end());
      highs.insert(highs.end(), thigh.begin(), thigh.end());
    }
    const ConformOutcome typed_uniform =
        ks::conform(box_spec({static_cast<std::int64_t>(n)}, dtype, BoxBounds(BoxBounds::TypedUniform{tlow, thigh})), value);
    const ConformOutcome typed_per_element = ks::conform(
        box_spec({static_cast<std::int64_t>(n)}, dtype, BoxBounds(BoxBounds::TypedElementwise{lows, highs})), value);
    ASSERT_EQ(outcome_text(typed_uniform), outcome_text(typed_per_element)) << "dtype " << ks::debug_name(dtype);
    // Both spellings gave the same text by now, so counting one of each pair is enough.
    ++seen[static_cast<int>(uniform.kind)];
    ++seen[static_cast<int>(typed_uniform.kind)];
  }
  // The cases cover every outcome.
  for (std::size_t count : seen) EXPECT_GT(count, 100u);
}

// ---- Dict and Tuple ----------------------------------------------------------------------

SpaceSpec ab_spec() {
  // The two entries can fail differently: "a" is a Box that can give a violation, while "b" admits
  // 0 and 1 and gives a mismatch for anything else.
  return dict_spec({{"a", f32_box({1}, BoxBounds(BoxBounds::Uniform{0.0, 1.0}))}, {"b", discrete_spec(2)}});
}

TEST(ConformComposite, DictReportsMissingKeysBeforeViolationsAndExtraKeysLast) {
  // Missing keys are looked for before any entry is judged, so the absent 'b' is reported although
  // "a" is out of bounds and 'c' is extra. Extra keys come after the entries: the key '0' sorts
  // ahead of both spec keys, yet the bad value under "b" is reported first.
  run({
      {"conforms", ab_spec(), dict_value({{"a", f32_value({0.5f}, {1})}, {"b", SpaceValue::discrete(1)}}), "conforms"},
      {"violation path", ab_spec(), dict_value({{"a", f32_value({5.0f}, {1})}, {"b", SpaceValue::discrete(1)}}),
       "violation $.a: Box value at element 0 out of bounds: above high bound"},
      {"missing beats violation", ab_spec(), dict_value({{"a", f32_value({5.0f}, {1})}, {"c", SpaceValue::discrete(1)}}),
       "mismatch $: missing key 'b'"},
      {"unexpected key", ab_spec(),
       dict_value({{"a", f32_value({0.5f}, {1})}, {"b", SpaceValue::discrete(1)}, {"z", SpaceValue::discrete(1)}}),
       "mismatch $: unexpected key 'z'"},
      {"entry mismatch before extra key", ab_spec(),
       dict_value({{"a", f32_value({0.5f}, {1})}, {"b", SpaceValue::discrete(7)}, {"0", SpaceValue::discrete(1)}}),
       "mismatch $.b: value 7 not in range [0, 2)"},
      {"wrong variant", ab_spec(), SpaceValue::tuple({}), "mismatch $: expected Dict value"},
  });
}

TEST(ConformComposite, KeysThatWouldActOnATerminalAreShownEscaped) {
  // The first key holds an escape sequence that would change the colour of a terminal, followed by
  // a line break.
  const SpaceSpec hostile = dict_spec({{"a\x1b[31m\n", discrete_spec(2)}, {"ok", discrete_spec(2)}});
  // The expected texts are raw strings, so their backslashes are literal characters of the
  // message. Escaping applies to keys in messages, to keys in paths and to foreign characters, and
  // it goes beyond ASCII: U+2028 separates lines and U+202E reverses the text direction.
  run({
      {"missing key", hostile, dict_value({{"ok", SpaceValue::discrete(1)}}),
       R"(mismatch $: missing key 'a\u{1b}[31m\n')"},
      {"unexpected key", ab_spec(),
       dict_value({{"a", f32_value({0.5f}, {1})}, {"b", SpaceValue::discrete(1)}, {"z\u2028\u202e", SpaceValue::discrete(1)}}),
       R"(mismatch $: unexpected key 'z\u{2028}\u{202e}')"},
      {"path of a key", hostile, dict_value({{"a\x1b[31m\n", SpaceValue::discrete(7)}, {"ok", SpaceValue::discrete(1)}}),
       R"(mismatch $.a\u{1b}[31m\n: value 7 not in range [0, 2))"},
      {"foreign control character", text_spec(0, 9, "ab"), SpaceValue::text("a\x1b"),
       R"(violation $: character '\u{1b}' not in charset)"},
  });
}

TEST(ConformComposite, DictWalksTheSpecKeyOrder) {
  // Key list "b" then "a": the violation under "b" is found first.
  SpaceSpec spec = dict_spec({{"b", text_spec(0, 1)}, {"a", text_spec(0, 1)}});
  // Both entries break the same limit with the same text, so the path alone shows which came
  // first. Sorted keys would have given $.a.
  run({{"spec order", spec, dict_value({{"a", SpaceValue::text("xx")}, {"b", SpaceValue::text("yy")}}),
        "violation $.b: text length 2 exceeds maximum 1"}});
}

TEST(ConformComposite, TupleReturnsAMismatchAfterAnEarlierViolation) {
  SpaceSpec spec = tuple_spec({text_spec(0, 1), discrete_spec(2), text_spec(0, 1)});
  // A violation is only remembered while the walk goes on, because a later item may turn out to be
  // a mismatch, which outranks it. In the first row item 1 replaces the violation of item 0. With
  // no mismatch, the earliest violation stands, so item 0 is reported and not item 2. A wrong
  // length is reported for the tuple as a whole.
  run({
      {"mismatch wins", spec, SpaceValue::tuple({SpaceValue::text("xx"), SpaceValue::discrete(5), SpaceValue::text("")}),
       "mismatch $[1]: value 5 not in range [0, 2)"},
      {"first violation", spec,
       SpaceValue::tuple({SpaceValue::text("xx"), SpaceValue::discrete(1), SpaceValue::text("yyy")}),
       "violation $[0]: text length 2 exceeds maximum 1"},
      {"length", spec, SpaceValue::tuple({SpaceValue::text("")}), "mismatch $: tuple length mismatch: expected 3, got 1"},
      {"wrong variant", spec, SpaceValue::text(""), "mismatch $: expected Tuple value"},
  });
}

TEST(ConformComposite, PathsNameNestedEntriesAndItems) {
  // A key adds ".obs" to the path and a tuple position adds "[1]", so the innermost failure
  // carries the full route to it.
  SpaceSpec spec = dict_spec({{"obs", tuple_spec({discrete_spec(2), text_spec(0, 1, "a")})}});
  SpaceValue value = dict_value({{"obs", SpaceValue::tuple({SpaceValue::discrete(1), SpaceValue::text("b")})}});
  run({{"nested", spec, value, "violation $.obs[1]: character 'b' not in charset"}});
  // conform_at continues from the path it is given, which lets a caller place the value inside a
  // larger structure.
  EXPECT_EQ(outcome_text(ks::conform_at(spec, value, "$.outer")),
            "violation $.outer.obs[1]: character 'b' not in charset");
}

TEST(ConformComposite, UnspecifiedSpecIsAMismatch) {
  // A spec without a kind admits nothing, whether it stands alone or inside a tuple.
  run({{"no kind", SpaceSpec({}, DType::Float32, std::nullopt), SpaceValue::discrete(0),
        "mismatch $: space type not specified"},
       {"nested", tuple_spec({SpaceSpec()}), SpaceValue::tuple({SpaceValue::discrete(0)}),
        "mismatch $[0]: space type not specified"}});
}

// ---- per-kind checks and entry points ------------------------------------------------

TEST(ConformKindChecks, RefuseASpecOfAnotherKind) {
  // Has no kind at all, so each per-kind check must refuse it by itself and not count on a
  // dispatcher having chosen the right check.
  const SpaceSpec other = SpaceSpec({}, DType::Float32, std::nullopt);
  const SpaceValue v = SpaceValue::discrete(0);
  EXPECT_EQ(outcome_text(ks::conform_box(other, v, "$.x")), "mismatch $.x: space is not Box");
  // The contains_ checks return success or an error with no third outcome, which is enough for
  // kinds whose failures are all mismatches. Box, Text and Tuple can also give violations and so
  // return a ConformOutcome.
  EXPECT_EQ(ks::to_string(ks::contains_discrete(other, v, "$").error()), "$: space is not Discrete");
  EXPECT_EQ(ks::to_string(ks::contains_multidiscrete(other, v, "$").error()), "$: space is not MultiDiscrete");
  EXPECT_EQ(outcome_text(ks::conform_text(other, v, "$")), "mismatch $: space is not Text");
  EXPECT_EQ(outcome_text(ks::conform_tuple(other, v, "$")), "mismatch $: space is not Tuple");
  EXPECT_TRUE(ks::contains_discrete(discrete_spec(1), v, "$").has_value());
}

TEST(ConformEntryPoints, ContainsTreatsViolationsAndMismatchesAlike) {
  SpaceSpec spec = f32_box({1}, BoxBounds(BoxBounds::Uniform{0.0, 1.0}));
  EXPECT_TRUE(ks::contains(spec, f32_value({1.0f}, {1})).has_value());
  // The error holds only the path and the message, so a caller that must tell a violation from a
  // mismatch needs conform.
  auto violation = ks::contains(spec, f32_value({2.0f}, {1}));
  ASSERT_FALSE(violation);
  EXPECT_EQ(violation.error(), ks::SpaceError::invalid("$", "Box value at element 0 out of bounds: above high bound"));
  auto mismatch = ks::contains(spec, SpaceValue::discrete(1));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(ks::to_string(mismatch.error()), "$: expected Box value");
}

TEST(ConformEntryPoints, TypedBoundsDecoderReportsAtTheGivenPath) {
  // Eight bytes decode to two int32 scalars, and the sign is kept: FF FF FF FF reads as -1.
  auto ok = ks::decode_typed_bounds(le_bytes<std::int32_t>({-1, 7}), 2, DType::Int32, "$.p");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<ks::Scalar>{ks::Scalar::Int(-1), ks::Scalar::Int(7)}));
  EXPECT_EQ(ks::to_string(ks::decode_typed_bounds(ks::Bytes{1, 2, 3}, 1, DType::Int32, "$.p").error()),
            "$.p: cannot decode typed Box bounds: byte length 3 is not a multiple of element size 4 for Int32");
}

// ---- validation policy -------------------------------------------------------------------

TEST(ValidationPolicy, AppliesThePolicyTable) {
  SpaceSpec spec = f32_box({1}, BoxBounds(BoxBounds::Uniform{0.0, 1.0}));
  const SpaceValue fine = f32_value({0.5f}, {1});
  const SpaceValue out_of_bounds = f32_value({2.0f}, {1});
  const SpaceValue wrong_kind = SpaceValue::text("x");
  // What a violation carries, against the mismatch below. The policy changes the treatment and not
  // the error itself.
  const ks::SpaceError soft = ks::SpaceError::invalid("$", "Box value at element 0 out of bounds: above high bound");
  const ks::SpaceError hard = ks::SpaceError::invalid("$", "expected Box value");

  struct Row {
    ValidationPolicy policy;
    PolicyOutcome on_fine, on_violation, on_mismatch;
  };
  // The policies differ only in the middle column: a violation is a warning, a rejection or a
  // pass. A mismatch is rejected even when the policy is Off, so Off does not let through values
  // of the wrong kind.
  const Row rows[] = {
      {ValidationPolicy::Warn, PolicyOutcome::pass(), PolicyOutcome::warning(soft), PolicyOutcome::reject(hard)},
      {ValidationPolicy::Strict, PolicyOutcome::pass(), PolicyOutcome::reject(soft), PolicyOutcome::reject(hard)},
      {ValidationPolicy::Off, PolicyOutcome::pass(), PolicyOutcome::pass(), PolicyOutcome::reject(hard)},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.policy.check(spec, fine), r.on_fine) << r.policy.name();
    EXPECT_EQ(r.policy.check(spec, out_of_bounds), r.on_violation) << r.policy.name();
    EXPECT_EQ(r.policy.check(spec, wrong_kind), r.on_mismatch) << r.policy.name();
  }
  EXPECT_EQ(ValidationPolicy().mode(), ValidationPolicy::Warn);
  // The numeric code is pinned apart from the name, so reordering the modes would show up here.
  EXPECT_EQ(ValidationPolicy(ValidationPolicy::Off).code(), 2);
}

TEST(ValidationPolicy, ParsesTrimmedCaseFoldedNames) {
  struct Case {
    // nullopt stands for a variable that is not set, as opposed to one set to an empty text.
    std::optional<std::string> raw;
    ValidationPolicy expected;
  };
  // Unknown names do not fail but fall back to Warn. That includes "0", which does not mean Off,
  // the near miss "stric", and a name followed by a byte that is not valid UTF-8.
  const Case cases[] = {
      {" Strict\n", ValidationPolicy::Strict},
      {"OFF", ValidationPolicy::Off},
      {"\xe3\x80\x80off\t", ValidationPolicy::Off},  // ideographic space is white space too
      {"warn", ValidationPolicy::Warn},
      {"", ValidationPolicy::Warn},
      {"0", ValidationPolicy::Warn},
      {"stric", ValidationPolicy::Warn},
      {"strict\xff", ValidationPolicy::Warn},
      {std::nullopt, ValidationPolicy::Warn},
  };
  for (const auto& c : cases) {
    // The view points into the string held by cases, which outlives the call.
    auto raw = c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt;
    EXPECT_EQ(ValidationPolicy::parse(raw), c.expected) << (c.raw ? *c.raw : "<unset>");
  }
}

TEST(ValidationPolicy, ReadsTheEnvironmentVariable) {
  // The value needs both trimming and case folding, so it shows that the variable goes through the
  // same rules as parse. The environment belongs to the whole process, so the variable is removed
  // again before the test ends.
  ASSERT_EQ(setenv("KORVEX_VALIDATION_POLICY", " STRICT ", 1), 0);
  EXPECT_EQ(ValidationPolicy::from_env(), ValidationPolicy::Strict);
  ASSERT_EQ(unsetenv("KORVEX_VALIDATION_POLICY"), 0);
  EXPECT_EQ(ValidationPolicy::from_env(), ValidationPolicy::Warn);
}

}  // namespace
