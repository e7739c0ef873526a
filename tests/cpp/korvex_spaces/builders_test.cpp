/*
 * Checks that the space builders turn caller input into a validated SpaceSpec or one error. For
 * integer Box bounds, build first encodes the numbers into the bytes of the dtype and then
 * validates the finished spec. The error prefix tells the two stages apart: "Box:" comes from
 * encoding, while a path starting with "$" comes from validation. The Dict, Tuple and matrix
 * builders also collect input in steps, and a ragged matrix is reported only when build is called.
 */
#include "korvex_spaces/builders.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace korvex_spaces;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A success becomes "<ok>", so a build that should have failed shows up as a plain text difference
// and the absent error is not read.
std::string error_of(const SpecResult& r) { return r ? std::string("<ok>") : to_string(r.error()); }

// Requires a Box with bounds set, as neither dereference is checked. The reference points into
// spec, which must outlive it.
const BoxBounds& bounds_of(const SpaceSpec& spec) { return *spec.as_box()->bounds; }

// Copies the bytes as they lie in memory, so they match the little-endian bounds on a
// little-endian host: 1.0f gives 00 00 80 3F.
Bytes f32_bytes(float f) {
  Bytes b(4);
  std::memcpy(b.data(), &f, 4);
  return b;
}

TEST(BoxSpaceBuilder, IntegerBoundsBecomeTypedBoundsOfTheDtype) {
  auto ok = BoxSpaceBuilder{{2}, BoxBuilderBounds::IntUniform{0, 255}, DType::Uint8}.build();
  ASSERT_TRUE(ok.has_value()) << error_of(ok);
  EXPECT_EQ(bounds_of(*ok), BoxBounds(BoxBounds::TypedUniform{{0x00}, {0xFF}}));
  EXPECT_EQ(ok->shape, (Shape{2}));
  EXPECT_EQ(ok->dtype, DType::Uint8);

  // The largest uint64 does not fit a signed 64-bit integer, hence the separate unsigned form.
  auto u64 = BoxSpaceBuilder{{1}, BoxBuilderBounds::UintUniform{0, kU64Max}, DType::Uint64}.build();
  ASSERT_TRUE(u64.has_value()) << error_of(u64);
  EXPECT_EQ(bounds_of(*u64), BoxBounds(BoxBounds::TypedUniform{Bytes(8, 0x00), Bytes(8, 0xFF)}));

  // Integers are converted to the dtype and not copied bit for bit: 1 is stored as 1.0f.
  auto f32 = BoxSpaceBuilder{{1}, BoxBuilderBounds::UintUniform{1, 3}, DType::Float32}.build();
  ASSERT_TRUE(f32.has_value()) << error_of(f32);
  EXPECT_EQ(bounds_of(*f32), BoxBounds(BoxBounds::TypedUniform{f32_bytes(1.0f), f32_bytes(3.0f)}));

  auto ew = BoxSpaceBuilder{{2}, BoxBuilderBounds::IntElementwise{{-1, 0}, {1, 300}}, DType::Int16}.build();
  ASSERT_TRUE(ew.has_value()) << error_of(ew);
  // Two bytes per element, low byte first: -1 is FF FF, and 300 is 0x012C and so 2C 01.
  EXPECT_EQ(bounds_of(*ew), BoxBounds(BoxBounds::TypedElementwise{{0xFF, 0xFF, 0x00, 0x00}, {0x01, 0x00, 0x2C, 0x01}}));
}

TEST(BoxSpaceBuilder, RefusesIntegerBoundsOutsideTheDtype) {
  struct Case {
    BoxSpaceBuilder builder;
    const char* error;
  };
  const Case cases[] = {
      {{{2}, BoxBuilderBounds::IntUniform{0, 300}, DType::Uint8},
       "Box: cannot encode integer Box bounds: value 300 is out of range for Uint8"},
      {{{2}, BoxBuilderBounds::IntUniform{-1, 5}, DType::Uint64},
       "Box: cannot encode integer Box bounds: value -1 is out of range for Uint64"},
      {{{1}, BoxBuilderBounds::UintUniform{0, kU64Max}, DType::Int64},
       "Box: cannot encode integer Box bounds: value 18446744073709551615 is out of range for Int64"},
      {{{1}, BoxBuilderBounds::IntUniform{0, 1}, DType::Unspecified},
       "Box: cannot encode integer Box bounds: cannot encode or decode scalars with unspecified dtype"},
      // Every low is checked before any high.
      {{{2}, BoxBuilderBounds::IntElementwise{{0, 999}, {-999, 1}}, DType::Int8},
       "Box: cannot encode integer Box bounds: value 999 is out of range for Int8"},
      // Range failures come before validation of the shape.
      {{{}, BoxBuilderBounds::IntUniform{0, 2}, DType::Bool},
       "Box: cannot encode integer Box bounds: value 2 is out of range for Bool"},
  };
  // The whole message is compared, so both the rejected value and the dtype name are pinned.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.builder.build()), c.error);
  }
}

TEST(BoxSpaceBuilder, ValidatesWhatItBuilds) {
  // Both numbers fit int32, so encoding succeeds and it is validation that notices 5 > 2.
  EXPECT_EQ(error_of(BoxSpaceBuilder{{2}, BoxBuilderBounds::IntUniform{5, 2}, DType::Int32}.build()),
            "$: [Box] typed bounds invalid: low>high at element 0");
  // Encoding does not compare the list lengths. Three lows give 12 bytes and two highs give 8, and
  // validation refuses the pair.
  EXPECT_EQ(error_of(BoxSpaceBuilder{{3}, BoxBuilderBounds::IntElementwise{{1, 2, 3}, {4, 5}}, DType::Int32}.build()),
            "$: [Box] typed bounds invalid: expected 12 bytes each (3 x 4-byte int32), got low=12, high=8");
  EXPECT_EQ(error_of(BoxSpaceBuilder{{3}, BoxBounds::Uniform{2.0, 1.0}, DType::Float32}.build()),
            "$: [Box] scalar bounds invalid: low > high");
  EXPECT_EQ(error_of(BoxSpaceBuilder{{}, BoxBounds::Unbounded{true}, DType::Float32}.build()),
            "$: [Box] shape must be set (rank >= 1)");
}

TEST(BoxSpaceBuilder, StoredFormsPassThroughUnchanged) {
  // The per-element forms are sized for shape {2}: two doubles a side, or 8 bytes as two float32
  // values.
  const BoxBounds forms[] = {
      BoxBounds::Unbounded{true},
      BoxBounds::Uniform{-1.0, 1.0},
      BoxBounds::Elementwise{{0, 1}, {1, 2}},
      BoxBounds::TypedUniform{f32_bytes(0.0f), f32_bytes(1.0f)},
      BoxBounds::TypedElementwise{Bytes(8, 0), Bytes(8, 0)},
  };
  for (const auto& form : forms) {
    BoxBuilderBounds input;
    // Unwraps the stored variant and puts the same alternative into the builder's own variant,
    // which accepts the stored forms next to the integer ones.
    std::visit([&](const auto& f) { input = BoxBuilderBounds(f); }, form.form);
    const BoxSpaceBuilder builder{{2}, input, DType::Float32};
    auto spec = builder.build();  // the const overload leaves the builder intact
    ASSERT_TRUE(spec.has_value()) << error_of(spec);
    EXPECT_EQ(bounds_of(*spec), form);
    EXPECT_EQ(builder.shape, (Shape{2}));
  }
}

TEST(EncodeUintBound, KeepsUint64BitsAndRoundsFloatsToNearest) {
  // Bit 63 ends up as 0x80 in the last byte. Going through a signed integer or a double could lose
  // it or other low bits.
  EXPECT_EQ(encode_uint_bound(std::uint64_t{1} << 63, DType::Uint64).value(),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0x80}));
  EXPECT_EQ(encode_uint_bound(1, DType::Bool).value(), Bytes{1});
  // 2^24 + 1 has no float32; the nearest (ties to even) is 2^24.
  EXPECT_EQ(encode_uint_bound((1u << 24) + 1, DType::Float32).value(), f32_bytes(16777216.0f));
  // 65520 lies halfway between 65504, the largest finite float16, and 65536, so it rounds to
  // infinity, 0x7C00.
  EXPECT_EQ(encode_uint_bound(65520, DType::Float16).value(), (Bytes{0x00, 0x7C}));
  EXPECT_EQ(to_string(encode_uint_bound(2, DType::Bool).error()),
            "Box: cannot encode integer Box bounds: value 2 is out of range for Bool");
  EXPECT_EQ(bound_encode_error(ScalarError{ScalarError::UnspecifiedDtype{}}).path, "Box");
}

TEST(DiscreteBuilder, BuildsAnEmptyShapedValidatedSpec) {
  auto spec = DiscreteBuilder{5, -2, DType::Int32}.build();
  ASSERT_TRUE(spec.has_value());
  // The count comes first and the start second: five values from -2 are -2 to 2.
  EXPECT_EQ(*spec, SpaceSpec({}, DType::Int32, DiscreteSpec{5, -2}));
  // 300 values starting at 0 end at 299, which is past the uint8 maximum of 255.
  EXPECT_EQ(error_of(DiscreteBuilder{300, 0, DType::Uint8}.build()), "$: [Discrete] value 299 does not fit dtype uint8");
}

TEST(MultiBinaryBuilder, ScalarMakesAUint8Vector) {
  auto spec = MultiBinaryBuilder::scalar(4).build();
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(*spec, SpaceSpec({4}, DType::Uint8, MultiBinarySpec{}));
  EXPECT_EQ(error_of(MultiBinaryBuilder::scalar(0).build()), "$: [MultiBinary] shape[0] must be > 0");
}

TEST(MultiDiscreteBuilder, MatrixRowsBecomeARowMajorNvec) {
  auto spec = MultiDiscreteBuilder::matrix({{2, 3}, {4, 5}}).build();
  ASSERT_TRUE(spec.has_value()) << error_of(spec);
  EXPECT_EQ(*spec, SpaceSpec({2, 2}, DType::Int64, MultiDiscreteSpec{{2, 3, 4, 5}}));

  // The column count comes from the first row. Shape and nvec are still filled in, leaving four
  // entries for a 3 x 2 shape, and build reports row 1, the first that differs.
  auto ragged = MultiDiscreteBuilder::matrix({{2, 3}, {4}, {5}});
  EXPECT_EQ(ragged.shape, (Shape{3, 2}));
  EXPECT_EQ(ragged.nvec, (std::vector<std::int64_t>{2, 3, 4, 5}));
  EXPECT_EQ(error_of(ragged.build()),
            "MultiDiscrete: matrix rows must be rectangular: row 1 has 1 columns, expected 2");

  // No rows means no ragged row, so nothing is pending and validation refuses the zero extent.
  EXPECT_EQ(error_of(MultiDiscreteBuilder::matrix({}).build()),
            "$: [MultiDiscrete] MultiDiscrete.shape[0] must be > 0");
  // A pending error wins even over a dtype that validation would refuse.
  auto pending = MultiDiscreteBuilder::matrix({{1}, {}});
  pending.dtype = DType::Float32;
  EXPECT_EQ(error_of(pending.build()), "MultiDiscrete: matrix rows must be rectangular: row 1 has 0 columns, expected 1");
}

TEST(TextBuilder, FixesShapeAndDtypeAndValidates) {
  auto spec = TextBuilder{"ab", 1, 4}.build();
  ASSERT_TRUE(spec.has_value());
  // The builder takes the charset first, while TextSpec takes it last.
  EXPECT_EQ(*spec, SpaceSpec({}, DType::Uint8, TextSpec{1, 4, "ab"}));
  EXPECT_EQ(error_of(TextBuilder{"", 0, 4}.build()), "$: [Text] min_length must be > 0");
}

TEST(DictSpaceBuilder, SortsKeysAndKeepsTheLastSpecOfARepeatedKey) {
  const SpaceSpec s1({}, DType::Int64, DiscreteSpec{1, 0});
  const SpaceSpec s2({}, DType::Int64, DiscreteSpec{2, 0});
  const SpaceSpec s3({}, DType::Int64, DiscreteSpec{3, 0});
  // The second "b" replaces s1 with s3, and sorting then puts "a" in front, so keys and specs stay
  // paired by position.
  auto spec = DictSpaceBuilder{}.extend({{"b", s1}, {"a", s2}, {"b", s3}}).build();
  ASSERT_TRUE(spec.has_value()) << error_of(spec);
  EXPECT_EQ(*spec, SpaceSpec({}, DType::Unspecified, DictSpec{{"a", "b"}, {s2, s3}}));

  DictSpaceBuilder builder;
  // On a named builder, extend changes the object in place, so its result can be ignored.
  builder.extend({{"", s1}});
  EXPECT_EQ(error_of(builder.build()), "$: [Dict] keys must be non-empty");
  // A default SpaceSpec has no kind. The error path names the key that holds it.
  EXPECT_EQ(error_of(DictSpaceBuilder{}.extend({{"x", SpaceSpec()}}).build()), "$.x: spec must be set");
  EXPECT_TRUE(DictSpaceBuilder{}.build().has_value());
}

TEST(TupleSpaceBuilder, KeepsAppendOrder) {
  const SpaceSpec a({}, DType::Int64, DiscreteSpec{2, 0});
  const SpaceSpec b({3}, DType::Uint8, MultiBinarySpec{});
  // Unlike Dict entries, items are not reordered: b was added first and stays first.
  auto spec = TupleSpaceBuilder{}.with(b).with(a).build();
  ASSERT_TRUE(spec.has_value()) << error_of(spec);
  EXPECT_EQ(*spec, SpaceSpec({}, DType::Unspecified, TupleSpec{{b, a}}));
  auto empty = TupleSpaceBuilder{}.build();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, SpaceSpec({}, DType::Unspecified, TupleSpec{}));
  // The second item has n = 0, and the path gives its index counted from zero.
  EXPECT_EQ(error_of(TupleSpaceBuilder{}.with(a).with(SpaceSpec({}, DType::Int64, DiscreteSpec{0, 0})).build()),
            "$[1]: [Discrete] n must be > 0");
}

}  // namespace
