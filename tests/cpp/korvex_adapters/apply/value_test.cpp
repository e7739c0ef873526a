/*
 * Checks the tensor and value helpers: conversion to pixels, encoding from doubles, decoding,
 * casting, gathering and debug printing. tensor_of builds inputs from typed vectors and bytes_of
 * reads results back as packed bytes, so the tests can compare exact contents.
 */
#include "korvex_adapters/apply/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace korvex_adapters::apply;
using korvex_spaces::DType;
using Bytes = std::vector<std::uint8_t>;

// T must have the width of the dtype's element, as the values are copied byte for byte; Bool is
// passed as uint8_t and Float16 as uint16_t bit patterns. An empty shape means one dimension of
// values.size(). The result of from_vec is dereferenced unchecked, so a given shape must match the
// number of values.
template <typename T>
Tensor tensor_of(std::vector<T> values, DType dtype, std::vector<std::int64_t> shape = {}) {
  if (shape.empty()) shape = {static_cast<std::int64_t>(values.size())};
  Bytes bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return *Tensor::from_vec(std::move(bytes), std::move(shape), dtype);
}

Bytes bytes_of(const Tensor& t) {
  auto b = t.to_contiguous_bytes();
  return {b.data(), b.data() + b.size()};
}

TEST(Values, PixelsRoundHalfToEvenClampAndScaleFloatsOnly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Tensor tensor;
    std::optional<korvex_adapters::spec::Range> range;
    Bytes want;
  };
  // Floats are scaled to 0..255, with ties going to the even number: 1/510 gives 0.5 and becomes
  // 0, 3/510 gives 1.5 and becomes 2, 5/510 gives 2.5 and becomes 2. NaN becomes 0, and a
  // zero-width range counts as no range. Integers skip the scaling even when a range is set and
  // are only clamped, so 300 becomes 255 and 7 stays 7.
  const Case cases[] = {
      {"f32 halves and clamps", tensor_of<float>({0.5F, -0.2F, 1.7F, static_cast<float>(nan)}, DType::Float32), {}, {128, 0, 255, 0}},
      {"f64 ties to even", tensor_of<double>({1.0 / 510, 3.0 / 510, 5.0 / 510}, DType::Float64), {}, {0, 2, 2}},
      {"range -1..1", tensor_of<double>({-1, 0, 1}, DType::Float64), korvex_adapters::spec::Range{-1, 1}, {0, 128, 255}},
      {"empty range ignored", tensor_of<double>({0.5}, DType::Float64), korvex_adapters::spec::Range{3, 3}, {128}},
      {"int16 unscaled", tensor_of<std::int16_t>({300, -5, 7}, DType::Int16), korvex_adapters::spec::Range{0, 1000}, {255, 0, 7}},
      {"bool", tensor_of<std::uint8_t>({0, 3}, DType::Bool), {}, {0, 1}},
      {"uint8 as is", tensor_of<std::uint8_t>({9, 250}, DType::Uint8), korvex_adapters::spec::Range{0, 1}, {9, 250}},
  };
  for (const auto& c : cases) EXPECT_EQ(to_u8_pixels(c.tensor, c.range), c.want) << c.name;
}

TEST(Values, EncodeRefusesWhatTheDtypeCannotHold) {
  struct Case {
    std::vector<double> values;
    std::vector<std::int64_t> shape;
    DType dtype;
    std::string want;
  };
  // NaN and infinity are refused as non-integral before any range check. 1e300 is integral, so it
  // reaches the range check, where it is reported saturated at the largest int64. In the length
  // row, 2 floats make 8 bytes while shape {3} needs 12.
  const Case cases[] = {
      {{2.5}, {1}, DType::Int32, "cannot cast non-integral value 2.5 to int32"},
      {{std::nan("")}, {1}, DType::Uint8, "cannot cast non-integral value NaN to uint8"},
      {{-INFINITY}, {1}, DType::Int64, "cannot cast non-integral value -inf to int64"},
      {{256.0}, {1}, DType::Uint8, "value 256 is out of range for Uint8"},
      {{2.0}, {1}, DType::Bool, "value 2 is out of range for Bool"},
      {{1e300}, {1}, DType::Int8, "value 9223372036854775807 is out of range for Int8"},
      {{1.0, 2.0}, {3}, DType::Float32, "data is 8 bytes but shape and dtype require exactly 12"},
      {{1.0}, {1}, DType::Unspecified, "cannot encode or decode scalars with unspecified dtype"},
  };
  for (const auto& c : cases) {
    auto out = encode_f64_to(c.values, c.shape, c.dtype);
    ASSERT_FALSE(out) << c.want;
    EXPECT_EQ(out.error(), c.want);
  }
  // Negative zero is accepted for an unsigned dtype and stored as plain 0.
  auto zero = encode_f64_to(std::vector<double>{-0.0}, {1}, DType::Uint8);
  ASSERT_TRUE(zero);
  EXPECT_EQ(bytes_of(*zero), Bytes{0});
  auto half = encode_f64_to(std::vector<double>{1.0 / 3}, {1}, DType::Float16);
  ASSERT_TRUE(half);
  // One third in half precision is 0x3555, stored low byte first.
  EXPECT_EQ(bytes_of(*half), (Bytes{0x55, 0x35}));
}

TEST(Values, DecodingWidensEveryDtype) {
  // 2^64 - 1 has no exact double, so it rounds up to 2^64.
  EXPECT_EQ(to_f64_vec(tensor_of<std::uint64_t>({18446744073709551615ull}, DType::Uint64)),
            std::vector<double>{18446744073709551616.0});
  EXPECT_EQ(to_f64_vec(tensor_of<std::int8_t>({-3}, DType::Int8)), std::vector<double>{-3});
  EXPECT_EQ(to_f64_vec(tensor_of<std::uint16_t>({0x3C00}, DType::Float16)), std::vector<double>{1.0});
  EXPECT_EQ(to_f32_vec(tensor_of<double>({0.1}, DType::Float64)), std::vector<float>{0.1F});
}

TEST(Values, CastSharesStorageOnlyForTheSameDtype) {
  const Tensor base = tensor_of<float>({1, 2, 3, 4, 5, 6}, DType::Float32, {2, 3});
  // Column 1 of each row: a strided view.
  auto view = Tensor::from_storage(base.storage(), DType::Float32, {2}, Tensor::Shape{3}, 4);
  ASSERT_TRUE(view);
  // The view starts 4 bytes in, at element 1, and steps 3 elements, so it reads elements 1 and 4:
  // the values 2 and 5. A cast to the same dtype keeps that buffer and stride.
  auto same = cast(*view, DType::Float32);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->storage().shares_buffer_with(base.storage()));
  EXPECT_EQ(same->strides(), std::optional<Tensor::Shape>(Tensor::Shape{3}));
  auto wide = cast(*view, DType::Float64);
  ASSERT_TRUE(wide);
  // Changing the dtype gives a packed tensor holding only the two viewed values.
  EXPECT_TRUE(wide->is_contiguous());
  EXPECT_EQ(to_f64_vec(*wide), (std::vector<double>{2, 5}));
}

TEST(Values, GatherPicksElementsByFlatIndex) {
  const Tensor t = tensor_from_u8({1, 2, 3, 4, 5, 6}, {2, 3});
  // Indices count elements in row order, so listing 3, 4, 5 first swaps the two rows.
  const std::uint64_t idx[] = {3, 4, 5, 0, 1, 2};
  const Tensor swapped = gather(t, idx, {2, 3});
  EXPECT_EQ(bytes_of(swapped), (Bytes{4, 5, 6, 1, 2, 3}));
  const Tensor wide = tensor_of<std::int32_t>({10, 20, 30}, DType::Int32);
  // The index list may be shorter than the input, and it counts whole int32 elements, not bytes.
  const std::uint64_t back[] = {2, 0};
  EXPECT_EQ(to_f64_vec(gather(wide, back, {2})), (std::vector<double>{30, 10}));
}

TEST(Values, DebugFormsAndQuotedKeys) {
  ValueMap m;
  m.emplace("b", Value::number(3.0));
  m.emplace("a", Value::list({Value::text("go"), Value::bytes({1, 2})}));
  // Keys print in sorted order, although "b" was inserted first.
  EXPECT_EQ(debug_string(Value::map(m)), "Map({\"a\": List([Text(\"go\"), Bytes([1, 2])]), \"b\": Number(3.0)})");
  EXPECT_EQ(single_quoted_keys(m), (std::vector<std::string>{"'a'", "'b'"}));
  // u8_pixels refuses float data, which to_u8_pixels would convert.
  EXPECT_EQ(u8_pixels(tensor_of<float>({1}, DType::Float32)).error(), "resize expects uint8 image data");
}

}  // namespace
