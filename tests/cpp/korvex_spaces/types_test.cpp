/*
 * Checks the value behaviour of space descriptions: element counts, equality, copying and kind
 * codes. A SpaceSpec combines a shape, a dtype and an optional kind whose payload may hold further
 * specs, so equality and copying have to work through nested levels. The two helpers build small
 * Box and Discrete specs that the equality tests combine.
 */
#include "korvex_spaces/types.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

namespace {

using namespace korvex_spaces;

SpaceSpec box_uniform(double low, double high) {
  return SpaceSpec({3}, DType::Float32, BoxSpec{BoxBounds::Uniform{low, high}});
}

SpaceSpec discrete(std::int64_t n) { return SpaceSpec({}, DType::Int64, DiscreteSpec{n, 0}); }

// An empty shape counts one element and a zero extent makes the count zero. 2^32 * 2^31 is 2^63,
// which still fits the unsigned 64-bit result, while 2^32 * 2^32 is 2^64 and gives an empty
// result, as does a negative extent.
TEST(ShapeNumel, MultipliesExtentsAndRefusesOverflowOrNegativeExtents) {
  using S = std::vector<std::int64_t>;
  EXPECT_EQ(numel(S{}), 1u);
  EXPECT_EQ(numel(S{2, 3, 4}), 24u);
  EXPECT_EQ(numel(S{5, 0}), 0u);
  EXPECT_EQ(numel(S{std::int64_t{1} << 32, std::int64_t{1} << 31}), std::uint64_t{1} << 63);
  EXPECT_FALSE(numel(S{std::int64_t{1} << 32, std::int64_t{1} << 32}).has_value());
  EXPECT_FALSE(numel(S{3, -1}).has_value());
}

// Bounds compare as floating-point numbers, not as bit patterns. A spec with a NaN bound is
// therefore unequal even to its own copy, so equality cannot be used to detect such a spec again,
// and -0.0 matches 0.0.
TEST(SpaceSpecEquality, NaNBoundsNeverCompareEqualEvenToACopy) {
  const SpaceSpec a = box_uniform(std::nan(""), 1.0);
  const SpaceSpec copy = a;
  EXPECT_NE(a, copy);
  EXPECT_EQ(box_uniform(-0.0, 1.0), box_uniform(0.0, 1.0));
  EXPECT_EQ(box_uniform(0.0, 1.0), box_uniform(0.0, 1.0));
}

// Both specs map a to 2 choices and b to 3, and differ only in the order of entries. Keys and
// spaces are parallel lists matched by position, so the keys must be reordered together with their
// spaces.
TEST(SpaceSpecEquality, DictEntryOrderMatters) {
  const SpaceSpec ab({}, DType::Unspecified, DictSpec{{"a", "b"}, {discrete(2), discrete(3)}});
  const SpaceSpec ba({}, DType::Unspecified, DictSpec{{"b", "a"}, {discrete(3), discrete(2)}});
  EXPECT_NE(ab, ba);
  EXPECT_EQ(ab, SpaceSpec(ab));
}

TEST(SpaceSpecEquality, SpecsWithoutKindEqualOnlyOthersWithoutKind) {
  const SpaceSpec none({2}, DType::Uint8, std::nullopt);
  EXPECT_EQ(none, SpaceSpec({2}, DType::Uint8, std::nullopt));
  EXPECT_NE(none, SpaceSpec({3}, DType::Uint8, std::nullopt));
  EXPECT_NE(none, SpaceSpec({2}, DType::Int8, std::nullopt));
  // A missing kind differs from a present one even when that kind has a default payload and the
  // shape and dtype agree.
  EXPECT_NE(none, SpaceSpec({2}, DType::Uint8, MultiBinarySpec{}));
}

TEST(SpaceSpecEquality, ComparesEveryKindByItsPayload) {
  struct Case {
    SpaceSpec a;
    SpaceSpec b;
    bool equal;
  };
  // The rows vary one part of the payload at a time. An empty tuple and an empty dict differ by
  // kind alone, and two Box specs with the same numbers differ when one stores them as uniform and
  // the other per element.
  const Case cases[] = {
      {discrete(3), discrete(3), true},
      {discrete(3), SpaceSpec({}, DType::Int64, DiscreteSpec{3, 1}), false},
      {SpaceSpec({2}, DType::Int64, MultiDiscreteSpec{{2, 3}}), SpaceSpec({2}, DType::Int64, MultiDiscreteSpec{{2, 4}}),
       false},
      {SpaceSpec({}, DType::Uint8, TextSpec{1, 4, "ab"}), SpaceSpec({}, DType::Uint8, TextSpec{1, 4, "ab"}), true},
      {SpaceSpec({}, DType::Uint8, TextSpec{1, 4, "ab"}), SpaceSpec({}, DType::Uint8, TextSpec{1, 4, "ba"}), false},
      {SpaceSpec({}, DType::Unspecified, TupleSpec{{discrete(2)}}),
       SpaceSpec({}, DType::Unspecified, TupleSpec{{discrete(2), discrete(2)}}), false},
      {SpaceSpec({}, DType::Unspecified, TupleSpec{}), SpaceSpec({}, DType::Unspecified, DictSpec{}), false},
      // Box: absent bounds only equal absent bounds; forms must match.
      {SpaceSpec({1}, DType::Float32, BoxSpec{}), SpaceSpec({1}, DType::Float32, BoxSpec{}), true},
      {SpaceSpec({1}, DType::Float32, BoxSpec{}), SpaceSpec({1}, DType::Float32, BoxSpec{BoxBounds::Unbounded{}}),
       false},
      {SpaceSpec({1}, DType::Float32, BoxSpec{BoxBounds::Unbounded{true}}),
       SpaceSpec({1}, DType::Float32, BoxSpec{BoxBounds::Unbounded{false}}), false},
      {SpaceSpec({1}, DType::Uint8, BoxSpec{BoxBounds::TypedUniform{{0}, {255}}}),
       SpaceSpec({1}, DType::Uint8, BoxSpec{BoxBounds::TypedElementwise{{0}, {255}}}), false},
      {SpaceSpec({2}, DType::Float64, BoxSpec{BoxBounds::Elementwise{{0, 1}, {2, 3}}}),
       SpaceSpec({2}, DType::Float64, BoxSpec{BoxBounds::Elementwise{{0, 1}, {2, 4}}}), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal) << "case " << i;
  }
}

// Changes a bound two levels down, inside the Box held by the copied Dict, and then looks at the
// original. Sharing nested specs between copies would let the edit show through there.
TEST(SpaceSpecCopy, IsDeepAndIndependent) {
  SpaceSpec inner({2}, DType::Float32, BoxSpec{BoxBounds::Elementwise{{0, 0}, {1, 1}}});
  const SpaceSpec original({}, DType::Unspecified, DictSpec{{"x"}, {inner}});
  SpaceSpec copy = original;
  ASSERT_TRUE(copy.kind.has_value());
  auto* dict = std::get_if<DictSpec>(&copy.kind.value().value);
  ASSERT_NE(dict, nullptr);
  auto* box = std::get_if<BoxSpec>(&dict->spaces[0].kind.value().value);
  ASSERT_NE(box, nullptr);
  // Raises one upper bound from 1 to 5 in the copy; the last check expects the original to still
  // hold 1.
  std::get<BoxBounds::Elementwise>(box->bounds.value().form).high[0] = 5;
  EXPECT_NE(copy, original);
  EXPECT_EQ(std::get<BoxBounds::Elementwise>(original.as_dict()->spaces[0].as_box()->bounds->form).high[0], 1);
}

TEST(BoxBounds, DefaultsToUnboundedWithTheFlagClear) {
  const BoxBounds b;
  EXPECT_EQ(b, BoxBounds(BoxBounds::Unbounded{false}));
  EXPECT_NE(b, BoxBounds(BoxBounds::Unbounded{true}));
}

TEST(SpaceType, KindCodesAndDebugNames) {
  EXPECT_EQ(SpaceSpec().type(), SpaceType::Unspecified);
  EXPECT_EQ(discrete(2).type(), SpaceType::Discrete);
  // The numeric codes of Dict and Tuple are fixed here, so reordering or renumbering the enum
  // breaks the test.
  EXPECT_EQ(static_cast<int>(SpaceSpec({}, DType::Unspecified, DictSpec{}).type()), 10);
  EXPECT_EQ(static_cast<int>(SpaceSpec({}, DType::Unspecified, TupleSpec{}).type()), 11);
  EXPECT_EQ(fmt::format("{}", SpaceType::MultiDiscrete), "MultiDiscrete");
  EXPECT_EQ(debug_name(SpaceType::Unspecified), "Unspecified");
  // A value outside the named kinds must still give a printable name.
  EXPECT_EQ(debug_name(static_cast<SpaceType>(7)), "?");
}

}  // namespace
