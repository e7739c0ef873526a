/*
 * Checks how a space description is reduced to a SpaceView, with bounds as lists of doubles and
 * children nested as in the source space, and how width and wording are derived. Typed bounds
 * arrive as raw bytes and are decoded by the dtype of the space.
 */
#include "korvex_adapters/space_view.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "korvex_adapters/test_fixtures.hpp"

namespace {

using namespace korvex_adapters;
using namespace korvex_adapters::testing;
namespace ks = korvex_spaces;

// Copies the object's bytes in the order the host stores them, so the result is little-endian only
// on a little-endian host.
ks::Bytes le_bytes(const void* p, std::size_t n) {
  ks::Bytes out(n);
  std::memcpy(out.data(), p, n);
  return out;
}

TEST(SpaceView, BoundsBecomeFloatLists) {
  const std::uint64_t big[2] = {0, 18446744073709551615ull};
  const std::int16_t small[2] = {-5, 7};
  // A uniform bound becomes a list of one value, not one per element. In the undecodable case the
  // low bound has 3 bytes where an int16 needs 2, so it is absent, while the high bound still
  // decodes to -5: the two sides are decoded independently. The largest uint64 would come out as
  // -1 if it were read as signed.
  const struct Case {
    std::string name;
    ks::SpaceSpec spec;
    std::optional<std::vector<double>> low, high;
  } cases[] = {
      {"uniform", box({2}, -1, 1), std::vector<double>{-1}, std::vector<double>{1}},
      {"elementwise", box_elementwise({2}, {0, 1}, {2, 3}), std::vector<double>{0, 1}, std::vector<double>{2, 3}},
      {"unbounded", unbounded({2}), std::nullopt, std::nullopt},
      {"typed uint64 read unsigned",
       ks::SpaceSpec({1}, ks::DType::Uint64,
                     ks::BoxSpec{ks::BoxBounds(ks::BoxBounds::TypedUniform{le_bytes(&big[0], 8), le_bytes(&big[1], 8)})}),
       std::vector<double>{0}, std::vector<double>{18446744073709551615.0}},
      {"typed int16 elementwise",
       ks::SpaceSpec({2}, ks::DType::Int16,
                     ks::BoxSpec{ks::BoxBounds(ks::BoxBounds::TypedElementwise{le_bytes(small, 4), le_bytes(small, 4)})}),
       std::vector<double>{-5, 7}, std::vector<double>{-5, 7}},
      {"undecodable typed bound is absent",
       ks::SpaceSpec({1}, ks::DType::Int16,
                     ks::BoxSpec{ks::BoxBounds(ks::BoxBounds::TypedUniform{le_bytes(small, 3), le_bytes(small, 2)})}),
       std::nullopt, std::vector<double>{-5}},
      {"box without bounds", ks::SpaceSpec({2}, ks::DType::Float32, ks::BoxSpec{}), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const SpaceView v = SpaceView::from(c.spec);
    EXPECT_EQ(v.kind, ViewKind::Box) << c.name;
    EXPECT_EQ(v.low, c.low) << c.name;
    EXPECT_EQ(v.high, c.high) << c.name;
  }
}

TEST(SpaceView, KindsDtypesAndChildren) {
  const SpaceView v = SpaceView::from(
      dict({{"b", text_space()}, {"a", tuple({discrete(3), camera(2, 2)})}, {"u", ks::SpaceSpec({}, ks::DType::Unspecified, std::nullopt)}}));
  EXPECT_EQ(v.kind, ViewKind::Dict);
  // Keys stay in the order given, not sorted, and the children follow the same order.
  EXPECT_EQ(v.keys, (std::vector<std::string>{"b", "a", "u"}));
  ASSERT_EQ(v.children.size(), 3u);
  EXPECT_EQ(v.children[0].kind, ViewKind::Text);
  EXPECT_EQ(v.children[1].kind, ViewKind::Tuple);
  EXPECT_EQ(v.children[1].children[0].kind, ViewKind::Discrete);
  EXPECT_EQ(v.children[1].children[0].dtype, "int64");
  EXPECT_EQ(v.children[1].children[1].dtype, "uint8");
  EXPECT_EQ(v.children[1].children[1].shape, (std::vector<std::int64_t>{2, 2, 3}));
  EXPECT_EQ(v.children[2].kind, ViewKind::Unspecified);
  EXPECT_EQ(v.children[2].dtype, "unspecified");
}

// The width is the product of the dims, with 1 for an empty shape. 65536 * 65536 is 2^32, one
// above the largest 32-bit value, so it is held at 4294967295. A zero dim still wins when the
// product before it has overflowed, as the last case shows.
TEST(SpaceView, WidthCountsNegativeDimsAsZeroAndSaturates) {
  const struct {
    std::vector<std::int64_t> shape;
    std::uint32_t width;
  } cases[] = {{{}, 1},
               {{2, 3}, 6},
               {{4, -1}, 0},
               {{65536, 65536}, 4294967295u},
               {{1ll << 40, 1ll << 40, 2}, 4294967295u},
               {{1ll << 40, 1ll << 40, 0}, 0}};
  for (const auto& c : cases) {
    SpaceView v;
    v.shape = c.shape;
    EXPECT_EQ(view_width(v), c.width) << ::testing::PrintToString(c.shape);
  }
}

TEST(SpaceView, DescribesEveryKind) {
  EXPECT_EQ(describe_space(2, ViewKind::Box), "a 2-D Box");
  EXPECT_EQ(describe_space(0, ViewKind::Discrete), "a Discrete space");
  EXPECT_EQ(describe_space(0, ViewKind::MultiBinary), "a MultiBinary space");
  EXPECT_EQ(describe_space(0, ViewKind::MultiDiscrete), "a MultiDiscrete space");
  EXPECT_EQ(describe_space(0, ViewKind::Text), "a Text space");
  EXPECT_EQ(describe_space(0, ViewKind::Dict), "a Dict space");
  EXPECT_EQ(describe_space(0, ViewKind::Tuple), "a Tuple space");
  EXPECT_EQ(describe_space(0, ViewKind::Unspecified), "an unspecified space");
}

}  // namespace
