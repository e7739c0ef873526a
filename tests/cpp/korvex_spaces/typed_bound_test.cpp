/*
 * Checks reading bound values out of raw little-endian bytes as doubles. The single-value call
 * returns an empty optional when the bytes do not decode, while the many-value call answers with a
 * caller-chosen fill value repeated to the requested count, so its result has the expected length
 * either way.
 */
#include "korvex_spaces/typed_bound.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace ks = korvex_spaces;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(TypedBound, ReadsTheFirstElementByTheDtypesSignedness) {
  struct Case {
    ks::Bytes bytes;
    ks::DType dtype;
    double expected;
  };
  // The top bit alone is 2^63 as Uint64 and -2^63 as Int64. Eight FF bytes are 2^64 - 1, which a
  // double cannot hold, so 2^64 is expected. The Float16 row carries two elements, 1.0 and 2.0,
  // and must give the first.
  const Case cases[] = {
      {{0x02}, ks::DType::Bool, 1.0},
      {{0x00}, ks::DType::Bool, 0.0},
      {{0xFF}, ks::DType::Int8, -1.0},
      {{0xFF}, ks::DType::Uint8, 255.0},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}, ks::DType::Uint64, 9223372036854775808.0},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}, ks::DType::Int64, -9223372036854775808.0},
      {ks::Bytes(8, 0xFF), ks::DType::Uint64, 18446744073709551616.0},
      {{0x00, 0x00, 0x80, 0xFF}, ks::DType::Float32, -kInf},
      {{0x00, 0x3C, 0x00, 0x40}, ks::DType::Float16, 1.0},
  };
  for (const auto& c : cases) {
    const auto v = ks::decode_typed_one(c.bytes, c.dtype);
    ASSERT_TRUE(v.has_value()) << ks::display_name(c.dtype);
    EXPECT_EQ(*v, c.expected) << ks::display_name(c.dtype);
  }
}

TEST(TypedBound, GivesNothingForBytesThatDoNotDecode) {
  EXPECT_FALSE(ks::decode_typed_one({}, ks::DType::Uint8).has_value());
  EXPECT_FALSE(ks::decode_typed_one(ks::Bytes{1, 2, 3}, ks::DType::Int16).has_value());
  EXPECT_FALSE(ks::decode_typed_one(ks::Bytes{1}, ks::DType::Unspecified).has_value());
}

// A wrong count, a length that is not a whole number of elements or an unspecified dtype replaces
// the entire result with the fill, never a part of it. Read as one Int32, the four bytes form
// 0xFFFE0001, which is -131071.
TEST(TypedBound, ReadsEveryElementOnlyWhenTheCountMatches) {
  const ks::Bytes two_int16 = {0x01, 0x00, 0xFE, 0xFF};
  EXPECT_EQ(ks::decode_typed_many(two_int16, ks::DType::Int16, 2, kInf), (std::vector<double>{1.0, -2.0}));
  EXPECT_EQ(ks::decode_typed_many(two_int16, ks::DType::Int16, 3, kInf), (std::vector<double>(3, kInf)));
  EXPECT_EQ(ks::decode_typed_many(two_int16, ks::DType::Int32, 1, -kInf), (std::vector<double>{-131071.0}));
  EXPECT_EQ(ks::decode_typed_many(ks::Bytes{1, 2, 3}, ks::DType::Int16, 2, -kInf), (std::vector<double>(2, -kInf)));
  EXPECT_EQ(ks::decode_typed_many(two_int16, ks::DType::Unspecified, 2, 7.0), (std::vector<double>(2, 7.0)));
  EXPECT_TRUE(ks::decode_typed_many({}, ks::DType::Uint8, 0, 1.0).empty());
}

}  // namespace
