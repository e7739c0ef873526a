// Single typed values (`Scalar`) and the codec that turns them into runs of
// little-endian elements of one `DType` and back, with the integer range
// checks and the exact mixed integer/float comparison used by Box bounds.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "korvex_spaces/bytes.hpp"
#include "korvex_spaces/dtype.hpp"

namespace korvex_spaces {

// One element taken from, or destined for, a typed buffer. A uint64 element is
// held in `Int` by its 64-bit pattern (values from 2^63 up read negative).
struct Scalar {
  using Value = std::variant<bool, std::int64_t, double>;
  Value value;

  static constexpr Scalar Bool(bool b) { return Scalar{Value{std::in_place_index<0>, b}}; }
  static constexpr Scalar Int(std::int64_t i) { return Scalar{Value{std::in_place_index<1>, i}}; }
  static constexpr Scalar Float(double f) { return Scalar{Value{std::in_place_index<2>, f}}; }

  bool is_bool() const { return value.index() == 0; }
  bool is_int() const { return value.index() == 1; }
  bool is_float() const { return value.index() == 2; }
  // Precondition: the matching is_*() holds.
  bool as_bool() const { return std::get<0>(value); }
  std::int64_t as_int() const { return std::get<1>(value); }
  double as_float() const { return std::get<2>(value); }

  // Exact comparison of the mathematical values: integer payloads compare
  // unsigned under Uint64 and signed otherwise; a bool counts as 0 or 1;
  // unordered when a NaN takes part. No side is rounded.
  std::partial_ordering cmp_typed(const Scalar& other, DType dtype) const;

  // Structural equality (same variant, equal payload; NaN never equal).
  bool operator==(const Scalar&) const = default;
};

struct ScalarError {
  struct UnspecifiedDtype {
    bool operator==(const UnspecifiedDtype&) const = default;
  };
  struct ByteLengthMismatch {
    std::uint64_t len = 0;
    std::uint64_t elem = 0;
    DType dtype = DType::Unspecified;
    bool operator==(const ByteLengthMismatch&) const = default;
  };
  struct OutOfRange {
    std::string value;  // decimal text, "-" included when negative
    DType dtype = DType::Unspecified;
    bool operator==(const OutOfRange&) const = default;
  };
  std::variant<UnspecifiedDtype, ByteLengthMismatch, OutOfRange> kind;

  bool operator==(const ScalarError&) const = default;
};

// "cannot encode or decode scalars with unspecified dtype",
// "byte length 3 is not a multiple of element size 2 for Int16",
// "value 300 is out of range for Uint8".
std::string to_string(const ScalarError& e);

// Appends one element of `dtype` (never Unspecified) converted from `s`:
// integers wrap to the target width, floats go to integers through a
// truncating, saturating i64 conversion (NaN gives 0) except Uint8, which
// saturates at 0..255 directly.
void encode_one(Bytes& out, const Scalar& s, DType dtype);

// count x element size bytes, or UnspecifiedDtype.
tl::expected<Bytes, ScalarError> encode_scalars(std::span<const Scalar> scalars, DType dtype);
// As encode_scalars with every value taken as Scalar::Int (no range check).
tl::expected<Bytes, ScalarError> encode_i64_scalars(std::span<const std::int64_t> values, DType dtype);

// One scalar per element; UnspecifiedDtype or ByteLengthMismatch.
tl::expected<std::vector<Scalar>, ScalarError> decode_scalars(ByteSpan bytes, DType dtype);

// Decodes the element starting at `p` (element_size(dtype) readable bytes;
// dtype specified). For walking a buffer without building a list.
Scalar decode_one(const std::uint8_t* p, DType dtype);

// Binary16 pattern of `v`: narrowed to f32 first, with a sticky low bit when
// that narrowing was inexact, so the result is the correctly rounded half.
std::uint16_t f64_to_f16_bits(double v);

// Truncates toward zero, saturating at the i64 limits; NaN gives 0.
std::int64_t saturating_f64_to_i64(double v);

// Range checks against the dtype's integer range; float dtypes take every value.
tl::expected<void, ScalarError> check_int_in_dtype_range(std::int64_t value, DType dtype);
tl::expected<void, ScalarError> check_uint_in_dtype_range(std::uint64_t value, DType dtype);

}  // namespace korvex_spaces

template <>
struct fmt::formatter<korvex_spaces::ScalarError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvex_spaces::ScalarError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(korvex_spaces::to_string(e), ctx);
  }
};
