/*
 * Checks how scalars become little-endian bytes and come back, which integers a dtype accepts, and
 * how two scalars are ordered under a dtype. The tests are largely tables: a row holds an input, a
 * dtype and the expected result, and a loop feeds it to one library call. Encoding never rejects a
 * value for its size, it saturates or wraps it, whereas the range checks report the same kind of
 * value as an error. Fallible calls return a result object that holds either a value or an error,
 * so the loops assert which one is present before reading it. The tests share constants but no
 * mutable state, so their order does not matter.
 */
#include "korvex_spaces/scalar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using korvex_spaces::Bytes;
using korvex_spaces::DType;
using korvex_spaces::Scalar;
using korvex_spaces::ScalarError;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
const double kNaN = std::nan("");
const double kInf = std::numeric_limits<double>::infinity();

// Encodes a single scalar by wrapping it in a one-element vector. A refused encode is recorded as
// a non-fatal failure and yields empty bytes, so the caller's comparison still runs instead of
// reading a value that is not there.
Bytes encode(const Scalar& s, DType d) {
  auto r = korvex_spaces::encode_scalars(std::vector<Scalar>{s}, d);
  EXPECT_TRUE(r.has_value());
  return r.value_or(Bytes{});
}

// Float inputs bound for integers pass through a saturated i64 first, then lose their high bytes.
// For example 300.7 truncates to 300, which is 0x012C and is stored as 2C 01 for Uint16, while
// Uint8 clamps it to FF. Int(256) is not clamped for Uint8: its low byte is 00.
TEST(ScalarCodec, EncodesOneElementByTheConversionTable) {
  struct Case {
    Scalar in;
    DType dtype;
    Bytes out;
  };
  // Rounding rows sit on exact ties. 65520 lies halfway between 65504, the largest finite Float16,
  // and 65536, so it becomes infinity (0x7C00). 1 + 3 * 2^-24 lies halfway between 1 + 2^-23 and 1
  // + 2^-22 and goes to the even mantissa, 0x3F800002. For Uint64, 2^64 still stops at the i64
  // maximum, hence the final byte 7F rather than FF.
  const Case cases[] = {
      // Uint8 saturates floats at its own bounds; other integer widths wrap
      // the saturated i64.
      {Scalar::Float(300.7), DType::Uint8, {0xFF}},
      {Scalar::Float(300.7), DType::Uint16, {0x2C, 0x01}},
      {Scalar::Float(-1.0), DType::Uint8, {0x00}},
      {Scalar::Float(-1.0), DType::Uint16, {0xFF, 0xFF}},
      {Scalar::Float(-0.9), DType::Int8, {0x00}},
      {Scalar::Float(200.0), DType::Int8, {0xC8}},
      {Scalar::Int(256), DType::Uint8, {0x00}},
      {Scalar::Int(-1), DType::Uint32, {0xFF, 0xFF, 0xFF, 0xFF}},
      {Scalar::Int(0x12345678), DType::Int16, {0x78, 0x56}},
      {Scalar::Float(-1.0), DType::Uint64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Scalar::Float(18446744073709551616.0), DType::Uint64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {Scalar::Float(-kInf), DType::Int64, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {Scalar::Float(kInf), DType::Int32, {0xFF, 0xFF, 0xFF, 0xFF}},  // low 32 bits of i64::MAX
      {Scalar::Bool(true), DType::Int64, {1, 0, 0, 0, 0, 0, 0, 0}},
      // Bool: non-zero is 1, NaN is not equal to zero.
      {Scalar::Int(-7), DType::Bool, {1}},
      {Scalar::Int(0), DType::Bool, {0}},
      {Scalar::Float(0.1), DType::Bool, {1}},
      {Scalar::Float(-0.0), DType::Bool, {0}},
      {Scalar::Float(kNaN), DType::Bool, {1}},
      // Floats, little-endian.
      {Scalar::Bool(true), DType::Float32, {0x00, 0x00, 0x80, 0x3F}},
      {Scalar::Int(3), DType::Float64, {0, 0, 0, 0, 0, 0, 0x08, 0x40}},
      {Scalar::Float(1e300), DType::Float32, {0x00, 0x00, 0x80, 0x7F}},
      {Scalar::Float(-1e300), DType::Float32, {0x00, 0x00, 0x80, 0xFF}},
      {Scalar::Float(65504.0), DType::Float16, {0xFF, 0x7B}},
      {Scalar::Float(65520.0), DType::Float16, {0x00, 0x7C}},
      {Scalar::Int(1), DType::Float16, {0x00, 0x3C}},
      // Float32 narrowing rounds to nearest: 1 + 2^-24 is a tie to even 1.0.
      {Scalar::Float(1.0 + std::ldexp(1.0, -24)), DType::Float32, {0x00, 0x00, 0x80, 0x3F}},
      {Scalar::Float(1.0 + std::ldexp(3.0, -24)), DType::Float32, {0x02, 0x00, 0x80, 0x3F}},
  };
  for (const auto& c : cases) {
    // The dtype name is added to the failure text because the raw bytes do not tell which row
    // failed.
    EXPECT_EQ(encode(c.in, c.dtype), c.out) << korvex_spaces::debug_name(c.dtype);
  }
}

// NaN has no integer value, so it is pinned to zero at each integer width. Bool is left out on
// purpose of this loop: the table above expects 1 for NaN there.
TEST(ScalarCodec, NaNEncodesAsZeroForEveryIntegerType) {
  for (DType d : {DType::Uint8, DType::Uint16, DType::Uint32, DType::Uint64, DType::Int8, DType::Int16, DType::Int32,
                  DType::Int64}) {
    const Bytes out = encode(Scalar::Float(kNaN), d);
    // The parentheses build element_size(d) zero bytes, so the check covers the output length as
    // well as its content.
    EXPECT_EQ(out, Bytes(korvex_spaces::element_size(d), 0)) << korvex_spaces::debug_name(d);
  }
}

// The clamp has to happen before the cast, since converting an out-of-range double to an integer
// is undefined behaviour in C++. 2^63 is one more than the largest i64 and must clamp, while -2^63
// is itself the smallest i64. 9223372036854774784 is 2^63 - 1024, the largest double below 2^63,
// and must come through unchanged. In-range values truncate toward zero, so -2.9 gives -2.
TEST(ScalarCodec, SaturatingConversionNeverLeavesTheI64Range) {
  EXPECT_EQ(korvex_spaces::saturating_f64_to_i64(kNaN), 0);
  EXPECT_EQ(korvex_spaces::saturating_f64_to_i64(9.3e18), kI64Max);
  EXPECT_EQ(korvex_spaces::saturating_f64_to_i64(9223372036854775808.0), kI64Max);
  EXPECT_EQ(korvex_spaces::saturating_f64_to_i64(-9223372036854775808.0), kI64Min);
  EXPECT_EQ(korvex_spaces::saturating_f64_to_i64(-1e300), kI64Min);
  EXPECT_EQ(korvex_spaces::saturating_f64_to_i64(-2.9), -2);
  EXPECT_EQ(korvex_spaces::saturating_f64_to_i64(9223372036854774784.0), 9223372036854774784);
}

TEST(ScalarCodec, EncodersRefuseUnspecifiedAndSizeTheirOutput) {
  const std::vector<Scalar> none;
  // The dtype is checked even when there is nothing to encode, so an empty list does not hide an
  // unspecified dtype.
  auto e = korvex_spaces::encode_scalars(none, DType::Unspecified);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(to_string(e.error()), "cannot encode or decode scalars with unspecified dtype");
  const std::vector<std::int64_t> ints{1, -1, 300};
  ASSERT_FALSE(korvex_spaces::encode_i64_scalars(ints, DType::Unspecified).has_value());
  auto out = korvex_spaces::encode_i64_scalars(ints, DType::Int16);
  ASSERT_TRUE(out.has_value());
  // Two bytes per element in input order: 1 is 01 00, -1 is FF FF, and 300 is 0x012C, stored as 2C
  // 01.
  EXPECT_EQ(*out, (Bytes{0x01, 0x00, 0xFF, 0xFF, 0x2C, 0x01}));
  EXPECT_EQ(korvex_spaces::encode_scalars(none, DType::Float64).value(), Bytes{});
}

// Integers decode into a signed 64-bit scalar, so the dtype decides between sign and zero
// extension: FF is 255 as Uint8 and -1 as Int8. A Uint64 above the i64 maximum keeps its bit
// pattern, which is why eight FF bytes read back as -1. For Bool, 0x02 counts as true, like any
// other non-zero byte.
TEST(ScalarCodec, DecodesElementsByTheirDtype) {
  struct Case {
    Bytes in;
    DType dtype;
    std::vector<Scalar> out;
  };
  // The Float16 pattern 0x0001 is the smallest subnormal, 2^-24. The Float32 row expects 0.1f
  // widened to double, because the double literal 0.1 is a different number and would not compare
  // equal.
  const Case cases[] = {
      {{0x02, 0x00}, DType::Bool, {Scalar::Bool(true), Scalar::Bool(false)}},
      {{0xFF}, DType::Uint8, {Scalar::Int(255)}},
      {{0xFF}, DType::Int8, {Scalar::Int(-1)}},
      {{0xFF, 0xFF}, DType::Uint16, {Scalar::Int(65535)}},
      {{0xFE, 0xFF}, DType::Int16, {Scalar::Int(-2)}},
      {{0xFF, 0xFF, 0xFF, 0xFF}, DType::Uint32, {Scalar::Int(4294967295)}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, DType::Uint64, {Scalar::Int(-1)}},
      {{0, 0, 0, 0, 0, 0, 0, 0x80}, DType::Int64, {Scalar::Int(kI64Min)}},
      {{0x01, 0x00}, DType::Float16, {Scalar::Float(std::ldexp(1.0, -24))}},
      {{0x00, 0xFC}, DType::Float16, {Scalar::Float(-kInf)}},
      {{0xCD, 0xCC, 0xCC, 0x3D}, DType::Float32, {Scalar::Float(static_cast<double>(0.1f))}},
      {{}, DType::Int64, {}},
  };
  for (const auto& c : cases) {
    auto r = korvex_spaces::decode_scalars(c.in, c.dtype);
    ASSERT_TRUE(r.has_value()) << korvex_spaces::debug_name(c.dtype);
    EXPECT_EQ(*r, c.out) << korvex_spaces::debug_name(c.dtype);
  }
  // NaN does not equal itself, so this case cannot go through the table's equality check and is
  // tested with isnan instead.
  auto nan = korvex_spaces::decode_scalars(Bytes{0x00, 0x7E}, DType::Float16);
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->at(0).as_float()));
}

TEST(ScalarCodec, DecodingChecksDtypeThenByteLength) {
  auto odd = korvex_spaces::decode_scalars(Bytes{1, 2, 3}, DType::Int16);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(to_string(odd.error()), "byte length 3 is not a multiple of element size 2 for Int16");
  EXPECT_EQ(odd.error(), (ScalarError{ScalarError::ByteLengthMismatch{3, 2, DType::Int16}}));
  // The same three bytes now meet an unspecified dtype. The error must name the dtype and not the
  // length, since without a dtype there is no element size to divide by.
  auto unspecified = korvex_spaces::decode_scalars(Bytes{1, 2, 3}, DType::Unspecified);
  ASSERT_FALSE(unspecified.has_value());
  EXPECT_EQ(unspecified.error(), ScalarError{ScalarError::UnspecifiedDtype{}});
  // One-byte dtypes accept a buffer of any length, so the three bytes that Int16 refuses give
  // three elements here.
  for (DType d : {DType::Bool, DType::Uint8, DType::Int8})
    EXPECT_EQ(korvex_spaces::decode_scalars(Bytes{1, 2, 3}, d)->size(), 3u);
}

// Encodes the lowest and highest value of a dtype and decodes the bytes again, which catches a
// wrong width or a wrong sign extension in either direction.
TEST(ScalarCodec, EveryIntegerDtypeRoundTripsItsExtremes) {
  struct Case {
    DType dtype;
    std::int64_t lo;
    // For Uint64 the highest value is written as -1, the signed form of 64 set bits, because 2^64
    // - 1 does not fit in an i64.
    std::int64_t hi;
  };
  const Case cases[] = {
      {DType::Uint8, 0, 255},          {DType::Uint16, 0, 65535},         {DType::Uint32, 0, 4294967295},
      {DType::Uint64, 0, -1},          {DType::Int8, -128, 127},          {DType::Int16, -32768, 32767},
      {DType::Int32, -2147483648LL, 2147483647}, {DType::Int64, kI64Min, kI64Max},
  };
  for (const auto& c : cases) {
    const std::vector<std::int64_t> values{c.lo, c.hi};
    auto bytes = korvex_spaces::encode_i64_scalars(values, c.dtype);
    ASSERT_TRUE(bytes.has_value());
    auto back = korvex_spaces::decode_scalars(*bytes, c.dtype);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, (std::vector<Scalar>{Scalar::Int(c.lo), Scalar::Int(c.hi)})) << korvex_spaces::debug_name(c.dtype);
  }
}

// The limits are inclusive, so the rows pair accepted ends with the first refused value, such as
// -128 and -129 for Int8. Bool takes 0 and 1 and, unlike the encoder, does not turn 2 into true.
// Float dtypes accept the i64 extremes even where the value cannot be held exactly. An unspecified
// dtype is refused even for 0.
TEST(ScalarRange, SignedChecksFollowEachDtypesRange) {
  struct Case {
    std::int64_t value;
    DType dtype;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {-1, DType::Uint64, "value -1 is out of range for Uint64"},
      {kI64Max, DType::Uint64, nullptr},
      {2, DType::Bool, "value 2 is out of range for Bool"},
      {-1, DType::Bool, "value -1 is out of range for Bool"},
      {1, DType::Bool, nullptr},
      {255, DType::Uint8, nullptr},
      {256, DType::Uint8, "value 256 is out of range for Uint8"},
      {65536, DType::Uint16, "value 65536 is out of range for Uint16"},
      {4294967296, DType::Uint32, "value 4294967296 is out of range for Uint32"},
      {-128, DType::Int8, nullptr},
      {-129, DType::Int8, "value -129 is out of range for Int8"},
      {32768, DType::Int16, "value 32768 is out of range for Int16"},
      {-2147483649LL, DType::Int32, "value -2147483649 is out of range for Int32"},
      {kI64Min, DType::Int64, nullptr},
      {kI64Min, DType::Uint8, "value -9223372036854775808 is out of range for Uint8"},
      {kI64Min, DType::Float16, nullptr},
      {kI64Max, DType::Float32, nullptr},
      {0, DType::Unspecified, "cannot encode or decode scalars with unspecified dtype"},
  };
  for (const auto& c : cases) {
    auto r = korvex_spaces::check_int_in_dtype_range(c.value, c.dtype);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.value << " " << korvex_spaces::debug_name(c.dtype);
    } else {
      // Asserting first ends the test on an accepted value, so error() is not called on a result
      // that holds no error.
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(to_string(r.error()), c.error);
    }
  }
}

// An unsigned input cannot fall below a lower bound, so signed dtypes are limited by their maximum
// alone: 127 passes for Int8 and 128 does not. The 64-bit maximum passes for Uint64 but not for
// Int64, and the message must print it unsigned rather than as -1.
TEST(ScalarRange, UnsignedChecksLookAtTheUpperBoundOnly) {
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t value;
    DType dtype;
    // Null means the value must be accepted, as in the signed table.
    const char* error;
  };
  const Case cases[] = {
      {128, DType::Int8, "value 128 is out of range for Int8"},
      {127, DType::Int8, nullptr},
      {kU64Max, DType::Uint64, nullptr},
      {kU64Max, DType::Int64, "value 18446744073709551615 is out of range for Int64"},
      {9223372036854775807u, DType::Int64, nullptr},
      {2, DType::Bool, "value 2 is out of range for Bool"},
      {256, DType::Uint8, "value 256 is out of range for Uint8"},
      {32768, DType::Int16, "value 32768 is out of range for Int16"},
      {2147483648u, DType::Int32, "value 2147483648 is out of range for Int32"},
      {4294967295u, DType::Uint32, nullptr},
      {kU64Max, DType::Float64, nullptr},
      {0, DType::Unspecified, "cannot encode or decode scalars with unspecified dtype"},
  };
  for (const auto& c : cases) {
    auto r = korvex_spaces::check_uint_in_dtype_range(c.value, c.dtype);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.value;
    } else {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(to_string(r.error()), c.error);
    }
  }
}

// Mixed integer and float pairs must be compared without casting the integer to double. The i64
// maximum would round up to 2^63 and look equivalent to that float, although it is one less.
// Truncating the float alone is not enough either: -2.5 truncates to -2, so the dropped fraction
// has to decide that -2 is greater.
TEST(ScalarCompare, ComparesExactValuesWithoutRounding) {
  using O = std::partial_ordering;
  struct Case {
    Scalar a;
    Scalar b;
    // The dtype chooses how integer bits are read. Int(-1) under Uint64 stands for 2^64 - 1, which
    // is above 1.8e19 and just below 2^64.
    DType dtype;
    O expected;
  };
  const Case cases[] = {
      {Scalar::Int(3), Scalar::Float(3.5), DType::Int64, O::less},
      {Scalar::Int(3), Scalar::Float(3.0), DType::Int64, O::equivalent},
      {Scalar::Float(2.5), Scalar::Int(2), DType::Int64, O::greater},
      {Scalar::Int(-3), Scalar::Float(-2.5), DType::Int32, O::less},
      {Scalar::Int(-2), Scalar::Float(-2.5), DType::Int32, O::greater},
      // i64::MAX is not rounded up to 2^63 on its way to a float.
      {Scalar::Int(kI64Max), Scalar::Float(9.3e18), DType::Int64, O::less},
      {Scalar::Int(kI64Max), Scalar::Float(9223372036854775808.0), DType::Int64, O::less},
      {Scalar::Int(kI64Max - 1), Scalar::Float(9223372036854774784.0), DType::Int64, O::greater},
      {Scalar::Int(kI64Min), Scalar::Float(-9223372036854775808.0), DType::Int64, O::equivalent},
      {Scalar::Int(kI64Min), Scalar::Float(-1e19), DType::Int64, O::greater},
      {Scalar::Int(kI64Min), Scalar::Float(-kInf), DType::Int64, O::greater},
      {Scalar::Int(0), Scalar::Float(kInf), DType::Int64, O::less},
      // Under Uint64 the pattern of -1 is the largest value.
      {Scalar::Int(-1), Scalar::Int(1), DType::Uint64, O::greater},
      {Scalar::Int(-1), Scalar::Int(1), DType::Int64, O::less},
      {Scalar::Int(-1), Scalar::Float(1.8e19), DType::Uint64, O::greater},
      {Scalar::Int(-1), Scalar::Float(18446744073709551616.0), DType::Uint64, O::less},
      {Scalar::Int(0), Scalar::Float(-0.5), DType::Uint64, O::greater},
      {Scalar::Int(std::int64_t{1} << 62), Scalar::Float(std::ldexp(1.0, 62) + 0.0), DType::Uint64, O::equivalent},
      // Bools count as 0 and 1.
      {Scalar::Bool(false), Scalar::Bool(true), DType::Bool, O::less},
      {Scalar::Bool(true), Scalar::Int(1), DType::Bool, O::equivalent},
      {Scalar::Bool(true), Scalar::Float(0.5), DType::Bool, O::greater},
      // Floats use the IEEE order; NaN is unordered everywhere.
      {Scalar::Float(-0.0), Scalar::Float(0.0), DType::Float32, O::equivalent},
      {Scalar::Float(1.0), Scalar::Float(2.0), DType::Float64, O::less},
      {Scalar::Float(kNaN), Scalar::Float(1.0), DType::Float64, O::unordered},
      {Scalar::Int(1), Scalar::Float(kNaN), DType::Int64, O::unordered},
      {Scalar::Float(kNaN), Scalar::Int(1), DType::Uint64, O::unordered},
      {Scalar::Bool(true), Scalar::Float(kNaN), DType::Bool, O::unordered},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The row index goes into the message because several rows share a dtype.
    EXPECT_TRUE(c.a.cmp_typed(c.b, c.dtype) == c.expected) << "case " << i;
  }
}

}  // namespace
