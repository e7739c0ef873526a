/*
 * Pins the exact text that specs, shapes and bounds turn into. The first test sends a table of
 * specs through both the string function and the fmt formatter; later ones call the number, shape
 * and typed-bound helpers that produce pieces of that text. Typed bounds arrive as raw bytes and
 * are read according to the dtype, with a question mark wherever they cannot be decoded. Texts are
 * compared character by character, so a change in spacing, quoting or number style fails here.
 */
#include "korvex_spaces/display.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "value_fixtures.hpp"

namespace ks = korvex_spaces;

namespace {

using namespace value_fixtures;

constexpr double kInf = std::numeric_limits<double>::infinity();

ks::SpaceSpec dict(std::vector<std::string> keys, std::vector<ks::SpaceSpec> spaces) {
  // Keys and spaces stay separate lists here: a spec may pair them unevenly.
  return ks::SpaceSpec({}, ks::DType::Unspecified, ks::SpaceKind(ks::DictSpec{std::move(keys), std::move(spaces)}));
}

struct Case {
  const char* name;
  ks::SpaceSpec spec;
  std::string text;
};

TEST(SpecDisplay, WritesEveryKindInItsOneLineForm) {
  // Typed bounds are raw bytes: 0xFF under uint8 reads as 255.0, while three bytes cannot form an
  // eight-byte int64 and give a question mark. Elementwise bounds are not listed; each side
  // shrinks to a bracketed ellipsis, spelled here as its UTF-8 bytes E2 80 A6. A discrete start
  // appears only when it is given as something other than the default.
  const Case cases[] = {
      {"uniform float box", box_spec({3}, ks::DType::Float32, ks::BoxBounds::Uniform{-1.0, 1.0}),
       "Box(-1.0, 1.0, (3,), float32)"},
      {"typed uint8 box", box_spec({2, 2}, ks::DType::Uint8, ks::BoxBounds::TypedUniform{{0x00}, {0xFF}}),
       "Box(0.0, 255.0, (2, 2), uint8)"},
      {"unbounded box", box_spec({4}, ks::DType::Float64, ks::BoxBounds::Unbounded{true}),
       "Box(-inf, inf, (4,), float64)"},
      {"elementwise box", box_spec({2}, ks::DType::Float32, ks::BoxBounds::Elementwise{{0.0, 0.0}, {1.0, 1.0}}),
       "Box([\xE2\x80\xA6], [\xE2\x80\xA6], (2,), float32)"},
      {"typed elementwise box",
       box_spec({2}, ks::DType::Uint8, ks::BoxBounds::TypedElementwise{{0, 1}, {2, 3}}),
       "Box([\xE2\x80\xA6], [\xE2\x80\xA6], (2,), uint8)"},
      {"undecodable typed box", box_spec({1}, ks::DType::Int64, ks::BoxBounds::TypedUniform{{1, 2, 3}, {4, 5, 6}}),
       "Box(?, ?, (1,), int64)"},
      {"box without bounds", box_spec({1}, ks::DType::Float32, std::nullopt), "Box(-inf, inf, (1,), float32)"},
      {"discrete", discrete_spec(5), "Discrete(5)"},
      {"discrete with start", discrete_spec(3, -1), "Discrete(3, start=-1)"},
      {"multi binary", multi_binary_spec({8}), "MultiBinary((8,))"},
      {"multi discrete",
       ks::SpaceSpec({2}, ks::DType::Int64, ks::SpaceKind(ks::MultiDiscreteSpec{{3, 2}})), "MultiDiscrete([3, 2])"},
      {"text", text_spec(1, 10), "Text(1, 10)"},
      {"text with charset", text_spec(1, 4, "ab"), "Text(1, 4, charset=\"ab\")"},
      {"dict",
       dict({"n", "pos"}, {discrete_spec(3), box_spec({2}, ks::DType::Float32, ks::BoxBounds::Uniform{0.0, 1.0})}),
       "Dict(\"n\": Discrete(3), \"pos\": Box(0.0, 1.0, (2,), float32))"},
      {"tuple", tuple_spec({discrete_spec(2), multi_binary_spec({3})}), "Tuple(Discrete(2), MultiBinary((3,)))"},
      {"empty tuple", tuple_spec({}), "Tuple()"},
      {"empty dict", dict({}, {}), "Dict()"},
      {"no kind", ks::SpaceSpec({}, ks::DType::Unspecified, std::nullopt), "Unspecified(())"},
      {"no kind with shape", ks::SpaceSpec({2, 3}, ks::DType::Float32, std::nullopt), "Unspecified((2, 3))"},
      {"nested", tuple_spec({dict({"a"}, {tuple_spec({})}), text_spec(2, 3, "x")}),
       "Tuple(Dict(\"a\": Tuple()), Text(2, 3, charset=\"x\"))"},
  };
  // The two ways of printing must agree, so each case goes through both, and the case name
  // identifies a failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(ks::to_string(c.spec), c.text) << c.name;
    EXPECT_EQ(fmt::format("{}", c.spec), c.text) << c.name;
  }
}

TEST(SpecDisplay, WritesLargeAndSmallBoundsPositionally) {
  // 1e20 is written as a 1 with twenty zeros and a closing .0, never with an exponent; 1e-7
  // likewise keeps all its leading zeros.
  EXPECT_EQ(ks::to_string(box_spec({1}, ks::DType::Float64, ks::BoxBounds::Uniform{0.1, 1e20})),
            "Box(0.1, 100000000000000000000.0, (1,), float64)");
  EXPECT_EQ(ks::fmt_f64(1e-7), "0.0000001");
}

TEST(SpecDisplay, WritesTheTopUint64BoundAsItsNearestDouble) {
  // Eight 0xFF bytes are 2^64 - 1 as uint64. A double cannot hold that and rounds to 2^64, which
  // is 18446744073709551616. The text shows only the digits needed to identify that double,
  // 18446744073709552, and fills the rest with zeros.
  const ks::Bytes low(8, 0x00), high(8, 0xFF);
  EXPECT_EQ(ks::to_string(box_spec({1}, ks::DType::Uint64, ks::BoxBounds::TypedUniform{low, high})),
            "Box(0.0, 18446744073709552000.0, (1,), uint64)");
  // The same bytes under int64 are -1.
  EXPECT_EQ(ks::typed_one(high, ks::DType::Int64), "-1.0");
}

TEST(SpecDisplay, ShowsOnlyThePairedEntriesOfAnUnevenDict) {
  // Pairing stops at the shorter list, so keys b and c have no space and vanish; in the next line
  // it is the second space that is dropped. Neither case is an error when printing.
  EXPECT_EQ(ks::to_string(dict({"a", "b", "c"}, {discrete_spec(2)})), "Dict(\"a\": Discrete(2))");
  EXPECT_EQ(ks::to_string(dict({"a"}, {discrete_spec(2), discrete_spec(3)})), "Dict(\"a\": Discrete(2))");
}

TEST(SpecDisplay, EscapesQuotesAndControlsInCharsetsAndKeys) {
  EXPECT_EQ(ks::to_string(text_spec(1, 2, "a\"b")), "Text(1, 2, charset=\"a\\\"b\")");
  // The charset holds a backslash, a tab, a newline and a two-byte UTF-8 letter. The first three
  // come out as two-character escapes, and the letter passes through unchanged.
  EXPECT_EQ(ks::to_string(text_spec(1, 2, "\\\t\n\xC3\xA9")), "Text(1, 2, charset=\"\\\\\\t\\n\xC3\xA9\")");
  EXPECT_EQ(ks::to_string(dict({"k\"ey"}, {discrete_spec(1)})), "Dict(\"k\\\"ey\": Discrete(1))");
}

TEST(SpecDisplay, FormatsShapesWithATrailingCommaOnlyForOneDimension) {
  // A braced 3 makes a vector with one element of value 3, not three zeros. The texts follow
  // Python tuple notation, where the comma in (3,) marks a tuple.
  const std::vector<std::int64_t> none, one{3}, two{2, 3}, negative{-1, 0};
  EXPECT_EQ(ks::fmt_shape(none), "()");
  EXPECT_EQ(ks::fmt_shape(one), "(3,)");
  EXPECT_EQ(ks::fmt_shape(two), "(2, 3)");
  EXPECT_EQ(ks::fmt_shape(negative), "(-1, 0)");
}

TEST(SpecDisplay, FormatsBoundNumbers) {
  struct NumCase {
    double x;
    const char* text;
  };
  // Whole numbers keep a .0, negative zero keeps its sign, and NaN is spelled with capitals
  // although the infinities are lower case.
  const NumCase cases[] = {{1.0, "1.0"},   {255.0, "255.0"}, {0.5, "0.5"}, {-0.0, "-0.0"}, {kInf, "inf"},
                           {-kInf, "-inf"}, {std::nan(""), "NaN"}, {-1.5, "-1.5"}};
  for (const auto& c : cases) EXPECT_EQ(ks::fmt_f64(c.x), c.text) << c.x;
}

TEST(SpecDisplay, SummarisesTypedBoundsByTheirFirstElement) {
  struct TypedCase {
    ks::Bytes bytes;
    ks::DType dtype;
    const char* text;
  };
  // Bytes are little-endian: 00 00 C0 3F is 0x3FC00000, the float 1.5, and 00 3C is 0x3C00, the
  // half-precision 1.0. FF FF gives -1 or 65535 depending on signedness. The Bool row has two
  // elements, and only the first shows. Three bytes for the two-byte Int16 yield a question mark
  // although the first two could be decoded.
  const TypedCase cases[] = {
      {{0x01, 0x00}, ks::DType::Bool, "1.0"},
      {{0xFF, 0xFF}, ks::DType::Int16, "-1.0"},
      {{0xFF, 0xFF}, ks::DType::Uint16, "65535.0"},
      {{0x00, 0x00, 0xC0, 0x3F}, ks::DType::Float32, "1.5"},
      {{0x00, 0x3C}, ks::DType::Float16, "1.0"},
      {{0x00, 0x00, 0x80, 0x7F}, ks::DType::Float32, "inf"},
      {{}, ks::DType::Uint8, "?"},
      {{0x01}, ks::DType::Unspecified, "?"},
      {{0x01, 0x02, 0x03}, ks::DType::Int16, "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(ks::typed_one(c.bytes, c.dtype), c.text) << ks::display_name(c.dtype);

  // Absent bounds need no bytes to decode, so they summarise as an infinite range.
  const auto [low, high] = ks::box_bounds_summary(std::nullopt, ks::DType::Float32);
  EXPECT_EQ(low, "-inf");
  EXPECT_EQ(high, "inf");
}

}  // namespace
