// The byte encoding of one leaf of a space value and back.
#include "korvex_grpc/wire/value.hpp"

#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "korvex_base/f16.hpp"
#include "korvex_base/float_text.hpp"
#include "korvex_base/text.hpp"
#include "korvex_grpc/wire/internal/fail.hpp"
#include "korvex_spaces/scalar.hpp"
#include "korvex_spaces/types.hpp"

namespace korvex_grpc::wire {

using korvex_spaces::ByteSpan;
using korvex_spaces::Bytes;
using korvex_spaces::DType;
using korvex_spaces::SpaceSpec;
using korvex_spaces::SpaceType;
using korvex_spaces::SpaceValue;

// The string moves into its shared home before the pointer is taken: a short string may keep its
// characters inside the object itself, so a pointer into the parameter would dangle once this
// constructor returns. owner_ is set last because buf is still read up to that point.
SharedBytes::SharedBytes(std::string owned) {
  auto buf = std::make_shared<const std::string>(std::move(owned));
  data_ = reinterpret_cast<const std::uint8_t*>(buf->data());
  size_ = buf->size();
  owner_ = std::move(buf);
}

// Works as the string constructor does, with the vector as owner. An empty vector may give a null
// pointer here, always with a size of 0.
SharedBytes::SharedBytes(std::vector<std::uint8_t> owned) {
  auto buf = std::make_shared<const std::vector<std::uint8_t>>(std::move(owned));
  data_ = buf->data();
  size_ = buf->size();
  owner_ = std::move(buf);
}

namespace {

// The width of T alone decides how many bytes are written, so callers cast to the exact element
// type first.
template <typename T>
void append_le(std::string& out, T v) {
  char buf[sizeof(T)];
  std::memcpy(buf, &v, sizeof(T));  // the platform is little-endian
  out.append(buf, sizeof(T));
}

// One integer as an element of a specified dtype: integer types keep the low
// bits, Bool is 1 for non-zero, float types take the integer's value.
void append_int_element(std::string& out, std::int64_t v, DType dtype) {
  // Signed and unsigned types of one width share a case because the cast to unsigned wraps modulo
  // the width and yields the same bits for both. As Int16, -1 becomes 0xFFFF and is written as FF
  // FF; as Uint8, 300 becomes 300 - 256 = 44.
  switch (dtype) {
    case DType::Bool: out.push_back(v != 0 ? 1 : 0); return;
    case DType::Uint8:
    case DType::Int8: append_le(out, static_cast<std::uint8_t>(v)); return;
    case DType::Uint16:
    case DType::Int16: append_le(out, static_cast<std::uint16_t>(v)); return;
    case DType::Uint32:
    case DType::Int32: append_le(out, static_cast<std::uint32_t>(v)); return;
    case DType::Uint64:
    case DType::Int64: append_le(out, static_cast<std::uint64_t>(v)); return;
    case DType::Float16: append_le(out, korvex_base::f64_to_f16_bits(static_cast<double>(v))); return;
    // Float elements may lose precision without an error: 16777217 has no exact float and is
    // stored as 16777216.
    case DType::Float32: append_le(out, static_cast<float>(static_cast<double>(v))); return;
    case DType::Float64: append_le(out, static_cast<double>(v)); return;
    case DType::Unspecified: return;
  }
}

// An Unspecified dtype is refused before anything is written, because append_int_element would add
// no bytes for it and the result would look like a success.
tl::expected<void, ProtocolError> append_int_sequence(std::span<const std::int64_t> values, DType dtype,
                                                      std::string& out) {
  if (dtype == DType::Unspecified)
    return encode_fail(fmt::format("unsupported scalar encoding for dtype {}", korvex_spaces::debug_name(dtype)));
  out.reserve(out.size() + values.size() * korvex_spaces::element_size(dtype));
  for (std::int64_t v : values) append_int_element(out, v, dtype);
  return {};
}

// One element (element_size(dtype) readable bytes, dtype specified) as an
// exact 64-bit integer.
tl::expected<std::int64_t, ProtocolError> element_to_int(const std::uint8_t* p, DType dtype) {
  // The decoded scalar is a bool, an integer or a float, and only the float needs checks before it
  // can become an integer.
  korvex_spaces::Scalar s = korvex_spaces::decode_one(p, dtype);
  if (s.is_bool()) return s.as_bool() ? 1 : 0;
  if (s.is_int()) return s.as_int();
  double f = s.as_float();
  if (!std::isfinite(f))
    return decode_fail(fmt::format("non-finite value {} is not a valid integer", korvex_base::float_text(f)));
  // A value such as 1.5 differs from its truncation 1 and is refused rather than rounded, while
  // 3.0 passes and becomes 3.
  if (f != std::trunc(f))
    return decode_fail(fmt::format("fractional value {} is not a valid integer", korvex_base::float_text(f)));
  // The bounds are uneven on purpose. -2^63 is a valid int64 and an exact double, so it is
  // accepted; 2^63 is one past the largest int64, which itself has no exact double, so the upper
  // test is >=. Without this check the cast below would be undefined behaviour for large values.
  if (f < -9223372036854775808.0 || f >= 9223372036854775808.0)
    return decode_fail(fmt::format("value {} is out of range for a 64-bit integer", korvex_base::float_text(f)));
  return static_cast<std::int64_t>(f);
}

// Requires a specified dtype and a whole number of elements: 8 bytes of Int32 pass, 6 bytes leave
// a remainder of 2 and fail. Zero bytes pass, as an empty sequence.
tl::expected<void, ProtocolError> check_int_bytes(std::size_t len, DType dtype) {
  if (dtype == DType::Unspecified) return decode_fail("cannot decode scalar bytes with unspecified dtype");
  std::size_t elem = korvex_spaces::element_size(dtype);
  if (len % elem != 0)
    return decode_fail(korvex_spaces::to_string(
        korvex_spaces::ScalarError{korvex_spaces::ScalarError::ByteLengthMismatch{len, elem, dtype}}));
  return {};
}

ProtocolError no_fixed_numel(SpaceType type) {
  return ProtocolError::decode(fmt::format("no fixed numel for {}", korvex_spaces::debug_name(type)));
}

std::string shape_text(const korvex_spaces::Shape& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

ProtocolError kind_mismatch(const SpaceSpec& spec) {
  return ProtocolError::encode(
      fmt::format("value kind did not match leaf space {}", korvex_spaces::debug_name(spec.type())));
}

ProtocolError length_mismatch(std::string_view what, std::size_t got, std::size_t expected) {
  return ProtocolError::length_mismatch(fmt::format("{} leaf: got {} bytes, expected {}", what, got, expected));
}

void append_tensor(const korvex_spaces::Tensor& t, std::string& out) {
  std::size_t n = t.nbytes();
  // A packed tensor is one run of storage starting at its byte offset, so a single append copies
  // it. Any other layout is gathered element by element into row-major order.
  if (t.is_contiguous()) {
    auto bytes = t.storage().as_slice().subspan(t.byte_offset(), n);
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return;
  }
  // The space is made first and the pointer computed afterwards, since resize may move the buffer.
  // Adding `at` keeps whatever earlier leaves the caller has already put in `out`.
  std::size_t at = out.size();
  out.resize(at + n);
  korvex_spaces::ByteAppender sink(reinterpret_cast<std::uint8_t*>(out.data() + at), n);
  t.gather_into(sink);
}

// Checks that belong to encoding whatever the destination; the Box check
// is the shape and dtype match.
tl::expected<void, ProtocolError> check_box(const korvex_spaces::Tensor& t, const SpaceSpec& spec) {
  // Shape is compared as well as size in effect, because the bytes carry no header: Float32
  // tensors of [2, 3] and [3, 2] both take 24 bytes, and the reader could not tell them apart.
  if (t.dtype() == spec.dtype && t.shape() == spec.shape) return {};
  return encode_fail(fmt::format("box leaf {}{} does not match spec {}{}", korvex_spaces::debug_name(t.dtype()),
                                 shape_text(t.shape()), korvex_spaces::debug_name(spec.dtype),
                                 shape_text(spec.shape)));
}

}  // namespace

// Each case returns once the value holds the kind its space needs. A value of another kind breaks
// out of the switch and, like a space that is no leaf, ends in the kind mismatch error with `out`
// untouched.
tl::expected<void, ProtocolError> append_leaf(const SpaceValue& value, const SpaceSpec& spec, std::string& out) {
  switch (spec.type()) {
    case SpaceType::Box:
      if (const auto* t = value.as_tensor()) {
        if (auto ok = check_box(*t, spec); !ok) return ok;
        append_tensor(*t, out);
        return {};
      }
      break;
    case SpaceType::Discrete:
      if (const auto* v = value.as_discrete()) {
        // The range must be tested before encoding because append_int_element keeps just the low
        // bits: 300 in a Uint8 space would otherwise go out as 44.
        if (auto ok = range_check(*v, spec.dtype); !ok) return ok;
        return append_int_sequence(std::span(v, 1), spec.dtype, out);
      }
      break;
    case SpaceType::MultiBinary:
      if (const auto* b = value.as_multi_binary()) {
        out.append(reinterpret_cast<const char*>(b->data()), b->size());
        return {};
      }
      break;
    case SpaceType::MultiDiscrete:
      if (const auto* v = value.as_multi_discrete()) {
        // All elements are checked before the first is written, so an out-of-range one leaves
        // `out` unchanged.
        for (std::int64_t x : *v) {
          if (auto ok = range_check(x, spec.dtype); !ok) return ok;
        }
        return append_int_sequence(*v, spec.dtype, out);
      }
      break;
    case SpaceType::Text:
      if (const auto* s = value.as_text()) {
        out.append(*s);
        return {};
      }
      break;
    default:
      break;
  }
  return tl::unexpected(kind_mismatch(spec));
}

tl::expected<SharedBytes, ProtocolError> encode_leaf(const SpaceValue& value, const SpaceSpec& spec) {
  // Box is handled apart so that a packed tensor can be shared instead of copied. A Box spec with
  // a value that is no tensor falls through to append_leaf, which reports the mismatch.
  if (spec.type() == SpaceType::Box) {
    if (const auto* t = value.as_tensor()) {
      if (auto ok = check_box(*t, spec); !ok) return tl::unexpected(std::move(ok.error()));
      return tensor_wire_bytes(*t);
    }
  }
  std::string out;
  if (auto ok = append_leaf(value, spec, out); !ok) return tl::unexpected(std::move(ok.error()));
  return SharedBytes(std::move(out));
}

tl::expected<SpaceValue, ProtocolError> decode_leaf(ByteSpan bytes, const SpaceSpec& spec) {
  const DType dtype = spec.dtype;
  switch (spec.type()) {
    case SpaceType::Box: {
      auto t = korvex_spaces::Tensor::from_slice(bytes, spec.shape, dtype);
      if (!t) return decode_fail(fmt::format("invalid box payload: {}", korvex_spaces::to_string(t.error())));
      return SpaceValue::tensor(std::move(*t));
    }
    case SpaceType::Discrete: {
      std::size_t elem = korvex_spaces::element_size(dtype);
      // The length must equal one element exactly, which also bounds the read in element_to_int.
      if (bytes.size() != elem) return tl::unexpected(length_mismatch("discrete", bytes.size(), elem));
      // The length already matches one element, so what this call still guards against is an
      // Unspecified dtype.
      if (auto ok = check_int_bytes(bytes.size(), dtype); !ok) return tl::unexpected(std::move(ok.error()));
      auto v = element_to_int(bytes.data(), dtype);
      if (!v) return tl::unexpected(std::move(v.error()));
      if (auto ok = range_check(*v, dtype); !ok) return tl::unexpected(std::move(ok.error()));
      return SpaceValue::discrete(*v);
    }
    case SpaceType::MultiBinary: {
      auto n = korvex_spaces::numel(spec.shape);
      if (!n) return tl::unexpected(no_fixed_numel(SpaceType::MultiBinary));
      if (bytes.size() != *n) return tl::unexpected(length_mismatch("multibinary", bytes.size(), *n));
      Bytes out(bytes.size());
      // Any non-zero byte becomes 1, so a payload of 0, 7, 1 decodes to 0, 1, 1.
      for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = bytes[i] != 0 ? 1 : 0;
      return SpaceValue::multi_binary(std::move(out));
    }
    case SpaceType::MultiDiscrete: {
      const auto& nvec = spec.as_multi_discrete()->nvec;
      std::size_t expected = 0;
      // A wrapped product could equal the length of a short payload, so overflow is an error
      // before the comparison.
      if (__builtin_mul_overflow(korvex_spaces::element_size(dtype), nvec.size(), &expected))
        return decode_fail("leaf stride overflow");
      if (bytes.size() != expected) return tl::unexpected(length_mismatch("multidiscrete", bytes.size(), expected));
      auto v = decode_int_sequence(bytes, dtype);
      if (!v) return tl::unexpected(std::move(v.error()));
      return SpaceValue::multi_discrete(std::move(*v));
    }
    case SpaceType::Text: {
      auto s = decode_utf8(bytes);
      if (!s) return tl::unexpected(std::move(s.error()));
      return SpaceValue::text(std::move(*s));
    }
    default:
      return decode_fail(fmt::format("not a fundamental leaf: {}", korvex_spaces::debug_name(spec.type())));
  }
}

// The stride is element count times element size: a Float32 Box of shape [2, 3] gives 6 * 4 = 24,
// and an Int64 MultiDiscrete with three entries gives 3 * 8 = 24.
tl::expected<std::size_t, ProtocolError> leaf_stride(const SpaceSpec& spec) {
  const std::size_t elem = korvex_spaces::element_size(spec.dtype);
  std::size_t stride = 0;
  switch (spec.type()) {
    case SpaceType::Box: {
      auto n = korvex_spaces::numel(spec.shape);
      if (!n) return tl::unexpected(no_fixed_numel(SpaceType::Box));
      if (__builtin_mul_overflow(static_cast<std::size_t>(*n), elem, &stride)) return decode_fail("leaf stride overflow");
      return stride;
    }
    case SpaceType::Discrete:
      return elem;
    case SpaceType::MultiBinary: {
      auto n = korvex_spaces::numel(spec.shape);
      if (!n) return tl::unexpected(no_fixed_numel(SpaceType::MultiBinary));
      // MultiBinary takes one byte per element whatever the dtype, matching append_leaf and
      // decode_leaf, so elem plays no part.
      return static_cast<std::size_t>(*n);
    }
    case SpaceType::MultiDiscrete:
      if (__builtin_mul_overflow(elem, spec.as_multi_discrete()->nvec.size(), &stride))
        return decode_fail("leaf stride overflow");
      return stride;
    default:
      return tl::unexpected(no_fixed_numel(spec.type()));
  }
}

tl::expected<void, ProtocolError> range_check(std::int64_t value, DType dtype) {
  auto ok = korvex_spaces::check_int_in_dtype_range(value, dtype);
  if (!ok) return tl::unexpected(ProtocolError::out_of_range(korvex_spaces::to_string(ok.error())));
  return {};
}

tl::expected<Bytes, ProtocolError> encode_int_sequence(std::span<const std::int64_t> values, DType dtype) {
  std::string out;
  if (auto ok = append_int_sequence(values, dtype, out); !ok) return tl::unexpected(std::move(ok.error()));
  return Bytes(out.begin(), out.end());
}

tl::expected<std::vector<std::int64_t>, ProtocolError> decode_int_sequence(ByteSpan bytes, DType dtype) {
  // Once this passes, the length is a multiple of elem, so the loop below ends exactly at the end
  // of the bytes and never reads a partial element.
  if (auto ok = check_int_bytes(bytes.size(), dtype); !ok) return tl::unexpected(std::move(ok.error()));
  const std::size_t elem = korvex_spaces::element_size(dtype);
  std::vector<std::int64_t> out;
  out.reserve(bytes.size() / elem);
  for (std::size_t at = 0; at < bytes.size(); at += elem) {
    auto v = element_to_int(bytes.data() + at, dtype);
    // One bad element fails the whole sequence; the integers decoded so far are dropped.
    if (!v) return tl::unexpected(std::move(v.error()));
    out.push_back(*v);
  }
  return out;
}

SharedBytes tensor_wire_bytes(const korvex_spaces::Tensor& tensor) {
  if (tensor.is_contiguous()) {
    auto bytes = tensor.storage().as_slice().subspan(tensor.byte_offset(), tensor.nbytes());
    // The result shares ownership of the storage, so its bytes stay valid after the tensor object
    // is gone.
    return SharedBytes(tensor.storage().keep_alive(), bytes);
  }
  std::vector<std::uint8_t> gathered;
  gathered.reserve(tensor.nbytes());
  tensor.gather_into(gathered);
  return SharedBytes(std::move(gathered));
}

tl::expected<std::string, ProtocolError> decode_utf8(ByteSpan bytes) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Validation runs on a view, so invalid text is refused before any copy is made. The length
  // comes from the span, so embedded zero bytes are kept.
  if (auto ok = korvex_base::validate_utf8(s); !ok)
    return decode_fail(fmt::format("text payload is not valid UTF-8: {}", korvex_base::to_string(ok.error())));
  return std::string(s);
}

ProtocolError structural_encode(korvex_spaces::SpaceError error) {
  return ProtocolError::encode(korvex_spaces::to_string(error));
}

ProtocolError structural_decode(korvex_spaces::SpaceError error) {
  return ProtocolError::decode(korvex_spaces::to_string(error));
}

}  // namespace korvex_grpc::wire
