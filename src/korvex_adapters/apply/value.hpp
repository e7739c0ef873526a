// The value type of the apply step (observations in, model inputs and
// actions out) and the numeric conversions between tensors of any dtype and
// lists of f64, f32 and 8-bit pixels. Copies share tensor storage.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_adapters/spec/numbers.hpp"
#include "korvex_spaces/bytes.hpp"
#include "korvex_spaces/dtype.hpp"
#include "korvex_spaces/tensor.hpp"

namespace korvex_adapters::apply {

using korvex_spaces::Tensor;

struct Value;
using ValueList = std::vector<Value>;
// Iterated in ascending byte order of the keys.
using ValueMap = std::map<std::string, Value, std::less<>>;

struct Value {
  // Alternatives in this order: Tensor, Text, Bytes, Number, List, Map.
  using Variant = std::variant<Tensor, std::string, korvex_spaces::Bytes, double, ValueList, ValueMap>;
  enum class Kind : std::uint8_t { Tensor, Text, Bytes, Number, List, Map };

  Variant value;

  static Value tensor(Tensor t) { return Value{Variant{std::in_place_index<0>, std::move(t)}}; }
  static Value text(std::string s) { return Value{Variant{std::in_place_index<1>, std::move(s)}}; }
  static Value bytes(korvex_spaces::Bytes b) { return Value{Variant{std::in_place_index<2>, std::move(b)}}; }
  static Value number(double v) { return Value{Variant{std::in_place_index<3>, v}}; }
  static Value list(ValueList items) { return Value{Variant{std::in_place_index<4>, std::move(items)}}; }
  static Value map(ValueMap entries) { return Value{Variant{std::in_place_index<5>, std::move(entries)}}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  const Tensor* as_tensor() const { return std::get_if<0>(&value); }
  const std::string* as_text() const { return std::get_if<1>(&value); }
  const korvex_spaces::Bytes* as_bytes() const { return std::get_if<2>(&value); }
  const double* as_number() const { return std::get_if<3>(&value); }
  const ValueList* as_list() const { return std::get_if<4>(&value); }
  const ValueMap* as_map() const { return std::get_if<5>(&value); }
};

// Number(3.0), Text("go"), Bytes([1, 2]), List([...]), Map({"k": ...}),
// Tensor(<the tensor's debug form>).
std::string debug_string(const Value& value);

// Every element in C order, decoded by dtype: bool as 0 or 1, uint64
// unsigned, other integers signed, floats widened exactly.
std::vector<double> to_f64_vec(const Tensor& tensor);
// As to_f64_vec, each then rounded to the nearest f32.
std::vector<float> to_f32_vec(const Tensor& tensor);

// One byte per element: uint8 bytes as they are; float values mapped from
// `range` (when hi > lo) or [0, 1] to [0, 255]; bool and other integers
// unscaled. Then rounded half to even and clamped (NaN gives 0).
std::vector<std::uint8_t> to_u8_pixels(const Tensor& tensor, std::optional<spec::Range> range);

// The bytes of a uint8 tensor in C order, else "resize expects uint8 image data".
tl::expected<std::vector<std::uint8_t>, std::string> u8_pixels(const Tensor& tensor);

// Precondition: bytes.size() is the product of `shape`.
Tensor tensor_from_u8(std::vector<std::uint8_t> bytes, std::vector<std::int64_t> shape);

std::vector<std::int64_t> shape_i64(std::span<const std::uint64_t> dims);

// A new contiguous tensor whose k-th element is the source element at flat
// C-order position indices[k] (bytes copied, never converted).
// Preconditions: every index is below the element count, and the index
// count is the product of `shape`.
Tensor gather(const Tensor& tensor, std::span<const std::uint64_t> indices, std::vector<std::int64_t> shape);

// The same result as `gather` over a three-axis index pattern: output
// element (i, j, k) of `shape` is source element
// base + i * strides[0] + j * strides[1] + k * strides[2]. Flips, crops,
// layout changes and channel swaps of images are all of this form.
// Precondition: every such index is a valid element position.
Tensor gather_strided(const Tensor& tensor, const std::array<std::int64_t, 3>& shape, std::int64_t base,
                      const std::array<std::int64_t, 3>& strides);

// Same dtype: the tensor itself (storage, strides and offset shared).
// Otherwise the values through f64 into `encode_f64_to`.
tl::expected<Tensor, std::string> cast(const Tensor& tensor, korvex_spaces::DType dtype);

// A contiguous tensor of `dtype`. Integer and bool dtypes refuse values that
// are not whole ("cannot cast non-integral value 2.5 to int32") and whole
// values outside the dtype (the scalar codec's range text, after a
// saturating conversion to i64); float dtypes round to nearest.
tl::expected<Tensor, std::string> encode_f64_to(std::span<const double> values, std::vector<std::int64_t> shape,
                                                korvex_spaces::DType dtype);

// 'a', 'b': the map's keys in ascending order, each in single quotes.
std::vector<std::string> single_quoted_keys(const ValueMap& map);

// Half to even on the 0..255 pixel scale, clamped, NaN as 0. Clamping before
// rounding gives the same byte, since both bounds are whole.
inline std::uint8_t pixel_byte(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  // Adding and removing 2^52 rounds to the nearest integer, ties to even,
  // without a library call, so pixel loops vectorise.
  constexpr double kTwo52 = 4503599627370496.0;
  return static_cast<std::uint8_t>((v + kTwo52) - kTwo52);
}

}  // namespace korvex_adapters::apply
