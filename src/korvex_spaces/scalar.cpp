/*
 * Converts scalars to and from packed little-endian buffers, checks integers against a dtype's
 * range and compares scalars of mixed kinds. The slice functions check the dtype, and on decoding
 * the length, then loop over encode_one or decode_one, which trust their arguments. Encoding does
 * not report values that do not fit: they wrap, saturate or round depending on the dtype, so a
 * caller that wants a refusal runs the range checks first. A uint64 travels through Scalar as an
 * int64 with the same bits, so the dtype has to accompany the scalar wherever its size or order
 * matters.
 */
#include "korvex_spaces/scalar.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "korvex_base/f16.hpp"

namespace korvex_spaces {

static_assert(std::endian::native == std::endian::little,
              "typed buffers are little-endian and copied as host words");

namespace {

// Both powers of two are exact as f64, while the int64 and uint64 maxima are not and would round
// up to them. Upper limits are therefore tested with >= against these.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Copies by memcpy because the write position in the byte buffer need not be aligned for T.
template <typename T>
void append_le(Bytes& out, T v) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

// `p` may be unaligned but needs sizeof(T) readable bytes.
template <typename T>
T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Nearest f32 with ties to even; magnitudes past the f32 range become
// infinity (or stay at the largest finite value when they round to it)
// instead of relying on an out-of-range conversion.
float narrow_to_f32(double v) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  // Halfway between the largest finite f32 and 2^128: a tie rounds to
  // infinity because the largest finite significand is odd.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;
  const double mag = std::fabs(v);
  // NaN fails this comparison and passes through the plain cast. 3.4028235e38 lies just above the
  // largest f32 but below the halfway point, so it stays finite, while 1e39 becomes infinity.
  if (mag > kMax) {
    const float r = mag >= kOverflow ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    return std::signbit(v) ? -r : r;
  }
  return static_cast<float>(v);
}

// For bool and int scalars only; callers rule out floats first.
std::int64_t int_payload(const Scalar& s) { return s.is_bool() ? (s.as_bool() ? 1 : 0) : s.as_int(); }

double to_f64(const Scalar& s) {
  switch (s.value.index()) {
    case 0: return s.as_bool() ? 1.0 : 0.0;
    case 1: return static_cast<double>(s.as_int());
    default: return s.as_float();
  }
}

// The integer an element of an integer dtype gets, before wrapping to its width.
std::int64_t to_wrapping_int(const Scalar& s) {
  if (s.is_float()) return saturating_f64_to_i64(s.as_float());
  return int_payload(s);
}

// Unlike the other integer dtypes, floats saturate at the uint8 range itself: 300.0 gives 255 and
// -1.0 gives 0. Integers still wrap, so 300 gives 44 and -1 gives 255. Fractions are cut off,
// 254.9 giving 254.
std::uint8_t to_uint8(const Scalar& s) {
  if (!s.is_float()) return static_cast<std::uint8_t>(static_cast<std::uint64_t>(int_payload(s)));
  const double f = s.as_float();
  if (!(f > 0.0)) return 0;  // NaN, zero and negatives
  if (f >= 255.0) return 255;
  return static_cast<std::uint8_t>(static_cast<int>(f));
}

// The value is passed as text so that signed and unsigned callers share one error type.
ScalarError out_of_range(std::string value, DType dtype) {
  return ScalarError{ScalarError::OutOfRange{std::move(value), dtype}};
}

// In the unsigned domain the int64 is read as its uint64 bits, so -1 stands for 2^64 - 1 and sorts
// above 1.
std::partial_ordering cmp_ints(std::int64_t a, std::int64_t b, bool unsigned_domain) {
  if (unsigned_domain) return static_cast<std::uint64_t>(a) <=> static_cast<std::uint64_t>(b);
  return a <=> b;
}

// Exact comparison of an integer with a float, without rounding either.
std::partial_ordering cmp_int_float(std::int64_t i, double f, bool unsigned_domain) {
  if (std::isnan(f)) return std::partial_ordering::unordered;
  // Comparing with the floor keeps both sides integers. 3 against 3.5 meets an equal floor and is
  // settled by the last line as less; -3 against -3.5 meets -4 and is greater. Casting the integer
  // to f64 instead would make 2^53 + 1 equal to 2^53.
  const double g = std::floor(f);
  if (unsigned_domain) {
    // The range tests come before the casts, which are undefined outside the target type; they
    // also settle the infinities.
    if (g < 0.0) return std::partial_ordering::greater;
    if (g >= kTwo64) return std::partial_ordering::less;
    const auto gi = static_cast<std::uint64_t>(g);
    const auto ui = static_cast<std::uint64_t>(i);
    if (ui != gi) return ui <=> gi;
  } else {
    if (g < -kTwo63) return std::partial_ordering::greater;
    if (g >= kTwo63) return std::partial_ordering::less;
    const auto gi = static_cast<std::int64_t>(g);
    if (i != gi) return i <=> gi;
  }
  return f == g ? std::partial_ordering::equivalent : std::partial_ordering::less;
}

// Equivalent and unordered read the same from both sides and pass through.
std::partial_ordering reverse(std::partial_ordering o) {
  if (o == std::partial_ordering::less) return std::partial_ordering::greater;
  if (o == std::partial_ordering::greater) return std::partial_ordering::less;
  return o;
}

}  // namespace

// std::visit needs an overload for each error kind, so a new kind without one fails to compile.
std::string to_string(const ScalarError& e) {
  struct Visitor {
    std::string operator()(const ScalarError::UnspecifiedDtype&) const {
      return "cannot encode or decode scalars with unspecified dtype";
    }
    std::string operator()(const ScalarError::ByteLengthMismatch& m) const {
      return fmt::format("byte length {} is not a multiple of element size {} for {}", m.len, m.elem,
                         debug_name(m.dtype));
    }
    std::string operator()(const ScalarError::OutOfRange& r) const {
      return fmt::format("value {} is out of range for {}", r.value, debug_name(r.dtype));
    }
  };
  return std::visit(Visitor{}, e.kind);
}

// Truncates towards zero, so -2.9 gives -2. The limits are tested first because the cast is
// undefined for NaN and for values outside int64.
std::int64_t saturating_f64_to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::uint16_t f64_to_f16_bits(double v) { return korvex_base::f64_to_f16_bits(v); }

// Appends one element to `out` and leaves the bytes already there alone.
void encode_one(Bytes& out, const Scalar& s, DType dtype) {
  switch (dtype) {
    case DType::Bool: {
      bool b;
      if (s.is_bool()) b = s.as_bool();
      else if (s.is_int()) b = s.as_int() != 0;
      else b = s.as_float() != 0.0;  // NaN counts as true
      out.push_back(b ? 1 : 0);
      return;
    }
    case DType::Uint8: out.push_back(to_uint8(s)); return;
    case DType::Int8: out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(to_wrapping_int(s)))); return;
    // Signed and unsigned dtypes of one width share a case because the wrapped two's complement
    // bytes are the same: -1 is stored as FF FF either way.
    case DType::Uint16:
    case DType::Int16:
      append_le(out, static_cast<std::uint16_t>(static_cast<std::uint64_t>(to_wrapping_int(s))));
      return;
    case DType::Uint32:
    case DType::Int32:
      append_le(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(to_wrapping_int(s))));
      return;
    case DType::Uint64:
    case DType::Int64: append_le(out, static_cast<std::uint64_t>(to_wrapping_int(s))); return;
    case DType::Float16: append_le(out, korvex_base::f64_to_f16_bits(to_f64(s))); return;
    case DType::Float32: append_le(out, narrow_to_f32(to_f64(s))); return;
    case DType::Float64: append_le(out, to_f64(s)); return;
    case DType::Unspecified: return;  // refused by the callers before they get here
  }
}

// Refuses the unspecified dtype up front, since encode_one would append nothing and the buffer
// would come out short without an error.
tl::expected<Bytes, ScalarError> encode_scalars(std::span<const Scalar> scalars, DType dtype) {
  if (dtype == DType::Unspecified) return tl::unexpected(ScalarError{ScalarError::UnspecifiedDtype{}});
  Bytes out;
  out.reserve(scalars.size() * element_size(dtype));
  for (const Scalar& s : scalars) encode_one(out, s, dtype);
  return out;
}

// Same bytes as encode_scalars over Scalar::Int values, without building that vector. For uint64 a
// value from 2^63 up is passed as its int64 bit pattern.
tl::expected<Bytes, ScalarError> encode_i64_scalars(std::span<const std::int64_t> values, DType dtype) {
  if (dtype == DType::Unspecified) return tl::unexpected(ScalarError{ScalarError::UnspecifiedDtype{}});
  Bytes out;
  out.reserve(values.size() * element_size(dtype));
  for (std::int64_t v : values) encode_one(out, Scalar::Int(v), dtype);
  return out;
}

// `p` has to point at a whole element, as no length is known here. A uint64 from 2^63 up comes
// back negative: 2^64 - 1 reads as -1.
Scalar decode_one(const std::uint8_t* p, DType dtype) {
  switch (dtype) {
    case DType::Bool: return Scalar::Bool(*p != 0);
    case DType::Uint8: return Scalar::Int(*p);
    case DType::Uint16: return Scalar::Int(load_le<std::uint16_t>(p));
    case DType::Uint32: return Scalar::Int(load_le<std::uint32_t>(p));
    case DType::Uint64: return Scalar::Int(static_cast<std::int64_t>(load_le<std::uint64_t>(p)));
    case DType::Int8: return Scalar::Int(static_cast<std::int8_t>(*p));
    case DType::Int16: return Scalar::Int(load_le<std::int16_t>(p));
    case DType::Int32: return Scalar::Int(load_le<std::int32_t>(p));
    case DType::Int64: return Scalar::Int(load_le<std::int64_t>(p));
    case DType::Float16: return Scalar::Float(korvex_base::f16_bits_to_f32(load_le<std::uint16_t>(p)));
    case DType::Float32: return Scalar::Float(load_le<float>(p));
    case DType::Float64: return Scalar::Float(load_le<double>(p));
    case DType::Unspecified: break;
  }
  return Scalar::Int(0);
}

tl::expected<std::vector<Scalar>, ScalarError> decode_scalars(ByteSpan bytes, DType dtype) {
  if (dtype == DType::Unspecified) return tl::unexpected(ScalarError{ScalarError::UnspecifiedDtype{}});
  const std::size_t size = element_size(dtype);
  // Five bytes of int16 are refused rather than cut to two elements; an empty buffer passes and
  // gives an empty vector.
  if (bytes.size() % size != 0)
    return tl::unexpected(ScalarError{ScalarError::ByteLengthMismatch{bytes.size(), size, dtype}});
  std::vector<Scalar> out;
  out.reserve(bytes.size() / size);
  for (std::size_t at = 0; at < bytes.size(); at += size) out.push_back(decode_one(bytes.data() + at, dtype));
  return out;
}

// Takes `value` as a true signed number, not as a uint64 bit pattern, so -1 is refused for uint64.
// The float dtypes keep the full int64 range, which accepts integers they can only hold rounded.
tl::expected<void, ScalarError> check_int_in_dtype_range(std::int64_t value, DType dtype) {
  std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  switch (dtype) {
    case DType::Unspecified: return tl::unexpected(ScalarError{ScalarError::UnspecifiedDtype{}});
    case DType::Bool: lo = 0; hi = 1; break;
    case DType::Uint8: lo = 0; hi = 255; break;
    case DType::Uint16: lo = 0; hi = 65535; break;
    case DType::Uint32: lo = 0; hi = 4294967295; break;
    case DType::Uint64: lo = 0; break;
    case DType::Int8: lo = -128; hi = 127; break;
    case DType::Int16: lo = -32768; hi = 32767; break;
    case DType::Int32: lo = -2147483648LL; hi = 2147483647; break;
    case DType::Int64:
    case DType::Float16:
    case DType::Float32:
    case DType::Float64: break;
  }
  if (value < lo || value > hi) return tl::unexpected(out_of_range(fmt::format("{}", value), dtype));
  return {};
}

// Counterpart for values that may exceed int64; only an upper limit is needed. 2^63 is refused for
// int64 and accepted for uint64.
tl::expected<void, ScalarError> check_uint_in_dtype_range(std::uint64_t value, DType dtype) {
  std::uint64_t hi = std::numeric_limits<std::uint64_t>::max();
  switch (dtype) {
    case DType::Unspecified: return tl::unexpected(ScalarError{ScalarError::UnspecifiedDtype{}});
    case DType::Bool: hi = 1; break;
    case DType::Uint8: hi = 255; break;
    case DType::Uint16: hi = 65535; break;
    case DType::Uint32: hi = 4294967295u; break;
    case DType::Int8: hi = 127; break;
    case DType::Int16: hi = 32767; break;
    case DType::Int32: hi = 2147483647; break;
    case DType::Int64: hi = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()); break;
    case DType::Uint64:
    case DType::Float16:
    case DType::Float32:
    case DType::Float64: break;
  }
  if (value > hi) return tl::unexpected(out_of_range(fmt::format("{}", value), dtype));
  return {};
}

// The dtype matters only for telling uint64 payloads from signed ones. Bools compare as 0 and 1,
// and a NaN on either side gives unordered.
std::partial_ordering Scalar::cmp_typed(const Scalar& other, DType dtype) const {
  const bool unsigned_domain = dtype == DType::Uint64;
  if (is_float() && other.is_float()) return as_float() <=> other.as_float();
  if (!is_float() && !other.is_float()) return cmp_ints(int_payload(*this), int_payload(other), unsigned_domain);
  if (other.is_float()) return cmp_int_float(int_payload(*this), other.as_float(), unsigned_domain);
  // cmp_int_float takes the integer first, so the operands are swapped and the answer turned
  // round.
  return reverse(cmp_int_float(int_payload(other), as_float(), unsigned_domain));
}

}  // namespace korvex_spaces
