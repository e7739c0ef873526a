/*
 * Decodes tensors of any dtype to numbers, encodes numbers back into tensors, and rearranges
 * tensor elements as raw bytes. Numeric reads pass through for_each_f64, which walks a contiguous
 * C-order copy of the data and hands each element on as f64. Writes to a chosen dtype go through
 * encode_f64_to, so cast is a decode followed by an encode. The gather functions skip both and
 * move element bytes untouched, which keeps 64-bit integers exact. No state is shared between
 * calls.
 */
#include "korvex_adapters/apply/value.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "korvex_base/f16.hpp"
#include "korvex_base/float_text.hpp"
#include "korvex_base/text.hpp"
#include "korvex_spaces/scalar.hpp"

namespace korvex_adapters::apply {

using korvex_base::escaped_in_place;

using korvex_spaces::DType;

namespace {

// Copies the bytes out instead of dereferencing a cast pointer, because a byte buffer promises no
// alignment for T and such a read would be undefined.
template <typename T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Calls emit(i, value) for every element with the value as f64.
template <typename Emit>
void for_each_f64(const Tensor& tensor, Emit&& emit) {
  const auto bytes = tensor.to_contiguous_bytes();
  const std::uint8_t* p = bytes.data();
  // The max keeps the division defined if a dtype reports an element size of 0.
  const std::size_t n = bytes.size() / std::max<std::size_t>(korvex_spaces::element_size(tensor.dtype()), 1);
  switch (tensor.dtype()) {
    case DType::Bool:
      for (std::size_t i = 0; i < n; ++i) emit(i, p[i] != 0 ? 1.0 : 0.0);
      break;
    case DType::Uint8:
      for (std::size_t i = 0; i < n; ++i) emit(i, static_cast<double>(p[i]));
      break;
    case DType::Uint16:
      for (std::size_t i = 0; i < n; ++i) emit(i, static_cast<double>(load<std::uint16_t>(p + 2 * i)));
      break;
    case DType::Uint32:
      for (std::size_t i = 0; i < n; ++i) emit(i, static_cast<double>(load<std::uint32_t>(p + 4 * i)));
      break;
    case DType::Uint64:
      // An f64 holds whole numbers exactly only up to 2^53, so larger values may round:
      // 9007199254740993 arrives as 9007199254740992. The Int64 case has the same limit.
      for (std::size_t i = 0; i < n; ++i) emit(i, static_cast<double>(load<std::uint64_t>(p + 8 * i)));
      break;
    case DType::Int8:
      for (std::size_t i = 0; i < n; ++i) emit(i, static_cast<double>(static_cast<std::int8_t>(p[i])));
      break;
    case DType::Int16:
      for (std::size_t i = 0; i < n; ++i) emit(i, static_cast<double>(load<std::int16_t>(p + 2 * i)));
      break;
    case DType::Int32:
      for (std::size_t i = 0; i < n; ++i) emit(i, static_cast<double>(load<std::int32_t>(p + 4 * i)));
      break;
    case DType::Int64:
      for (std::size_t i = 0; i < n; ++i) emit(i, static_cast<double>(load<std::int64_t>(p + 8 * i)));
      break;
    case DType::Float16:
      for (std::size_t i = 0; i < n; ++i)
        emit(i, static_cast<double>(korvex_base::f16_bits_to_f32(load<std::uint16_t>(p + 2 * i))));
      break;
    case DType::Float32:
      for (std::size_t i = 0; i < n; ++i) emit(i, static_cast<double>(load<float>(p + 4 * i)));
      break;
    case DType::Float64:
      for (std::size_t i = 0; i < n; ++i) emit(i, load<double>(p + 8 * i));
      break;
    // Nothing is emitted here, so callers that sized their output from numel() keep the zeros it
    // was initialised with.
    case DType::Unspecified: break;
  }
}

// Visitor that appends to the caller's string. Lists and maps visit their items with this same
// object, so nested values land in one buffer in reading order. The operators can be const because
// they change only the referenced string, which must outlive the writer.
struct DebugWriter {
  std::string& out;

  void operator()(const Tensor& t) const { out += fmt::format("Tensor({})", korvex_spaces::debug_string(t)); }
  void operator()(const std::string& s) const { out += fmt::format("Text({})", korvex_base::quoted(s)); }
  void operator()(const korvex_spaces::Bytes& b) const { out += fmt::format("Bytes([{}])", fmt::join(b, ", ")); }
  void operator()(double v) const { out += fmt::format("Number({})", korvex_base::float_debug_text(v)); }
  void operator()(const ValueList& items) const {
    out += "List([";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) out += ", ";
      std::visit(*this, items[i].value);
    }
    out += "])";
  }
  void operator()(const ValueMap& entries) const {
    out += "Map({";
    bool first = true;
    for (const auto& [key, item] : entries) {
      if (!first) out += ", ";
      first = false;
      out += korvex_base::quoted(key);
      out += ": ";
      std::visit(*this, item.value);
    }
    out += "})";
  }
};

// Replaces the contents of `out` with the values in the host's byte order. The empty check avoids
// passing memcpy the null pointers that empty containers may return.
template <typename T>
void store_all(std::vector<std::uint8_t>& out, std::span<const T> values) {
  out.resize(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
}

}  // namespace

std::string debug_string(const Value& value) {
  std::string out;
  std::visit(DebugWriter{out}, value.value);
  return out;
}

std::vector<double> to_f64_vec(const Tensor& tensor) {
  std::vector<double> out(tensor.numel());
  for_each_f64(tensor, [&](std::size_t i, double v) { out[i] = v; });
  return out;
}

std::vector<float> to_f32_vec(const Tensor& tensor) {
  std::vector<float> out(tensor.numel());
  for_each_f64(tensor, [&](std::size_t i, double v) { out[i] = static_cast<float>(v); });
  return out;
}

// The range matters only for float tensors; uint8 returns early and other integers ignore it. With
// range [-1, 1], the value 0 becomes (0 + 1) / 2 = 0.5, then 127.5, and pixel_byte rounds that tie
// to the even 128.
std::vector<std::uint8_t> to_u8_pixels(const Tensor& tensor, std::optional<spec::Range> range) {
  if (tensor.dtype() == DType::Uint8) {
    const auto bytes = tensor.to_contiguous_bytes();
    return {bytes.data(), bytes.data() + bytes.size()};
  }
  std::vector<std::uint8_t> out(tensor.numel());
  if (korvex_spaces::is_float(tensor.dtype())) {
    // Equal bounds would divide by zero and reversed ones would invert the image, so both fall
    // back to treating the values as [0, 1].
    const bool ranged = range && range->max > range->min;
    const double lo = ranged ? range->min : 0.0;
    const double width = ranged ? range->max - range->min : 1.0;
    for_each_f64(tensor, [&](std::size_t i, double v) {
      if (ranged) v = (v - lo) / width;
      out[i] = pixel_byte(v * 255.0);
    });
  } else {
    // No scaling by 255 takes place: a bool true becomes 1, an int16 of 300 clamps to 255 and -5
    // becomes 0.
    for_each_f64(tensor, [&](std::size_t i, double v) { out[i] = pixel_byte(v); });
  }
  return out;
}

tl::expected<std::vector<std::uint8_t>, std::string> u8_pixels(const Tensor& tensor) {
  if (tensor.dtype() != DType::Uint8) return tl::unexpected(std::string("resize expects uint8 image data"));
  const auto bytes = tensor.to_contiguous_bytes();
  return std::vector<std::uint8_t>(bytes.data(), bytes.data() + bytes.size());
}

Tensor tensor_from_u8(std::vector<std::uint8_t> bytes, std::vector<std::int64_t> shape) {
  return *Tensor::from_vec(std::move(bytes), std::move(shape), DType::Uint8);
}

std::vector<std::int64_t> shape_i64(std::span<const std::uint64_t> dims) {
  std::vector<std::int64_t> out;
  out.reserve(dims.size());
  for (auto d : dims) out.push_back(static_cast<std::int64_t>(d));
  return out;
}

// Indices count elements, not bytes, and may repeat or leave elements out. For a 4-byte dtype,
// indices [2, 0, 0] copy from byte offsets 8, 0 and 0.
Tensor gather(const Tensor& tensor, std::span<const std::uint64_t> indices, std::vector<std::int64_t> shape) {
  const std::size_t size = korvex_spaces::element_size(tensor.dtype());
  const auto bytes = tensor.to_contiguous_bytes();
  std::vector<std::uint8_t> out(indices.size() * size);
  for (std::size_t k = 0; k < indices.size(); ++k) std::memcpy(out.data() + k * size, bytes.data() + indices[k] * size, size);
  return *Tensor::from_vec(std::move(out), std::move(shape), tensor.dtype());
}

namespace {

// A nonzero Size makes the memcpy length a compile-time constant, which the compiler can turn into
// a plain load and store. Size 0 means the length is taken from `size` at run time. Base and
// strides count elements; the destination is filled front to back without gaps.
template <std::size_t Size>
void copy_strided(const std::uint8_t* src, std::uint8_t* dst, const std::array<std::int64_t, 3>& shape,
                  std::int64_t base, const std::array<std::int64_t, 3>& strides, std::size_t size) {
  const std::size_t n = Size == 0 ? size : Size;
  for (std::int64_t i = 0; i < shape[0]; ++i) {
    for (std::int64_t j = 0; j < shape[1]; ++j) {
      // The position is signed because strides may be negative. Turning a 2x2x3 image by 180
      // degrees uses base 9 and strides {-6, -3, 1}: output (0, 0, 0) reads element 9 and output
      // (1, 1, 2) reads 9 - 6 - 3 + 2 = 2.
      std::int64_t at = base + i * strides[0] + j * strides[1];
      for (std::int64_t k = 0; k < shape[2]; ++k, at += strides[2], dst += n)
        std::memcpy(dst, src + static_cast<std::size_t>(at) * n, n);
    }
  }
}

}  // namespace

Tensor gather_strided(const Tensor& tensor, const std::array<std::int64_t, 3>& shape, std::int64_t base,
                      const std::array<std::int64_t, 3>& strides) {
  const std::size_t size = korvex_spaces::element_size(tensor.dtype());
  const auto bytes = tensor.to_contiguous_bytes();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(shape[0] * shape[1] * shape[2]) * size);
  // The switch sits outside the loops so that the element width is chosen once per call, not once
  // per element. Widths without their own case still work through the run-time size.
  switch (size) {
    case 1: copy_strided<1>(bytes.data(), out.data(), shape, base, strides, size); break;
    case 2: copy_strided<2>(bytes.data(), out.data(), shape, base, strides, size); break;
    case 4: copy_strided<4>(bytes.data(), out.data(), shape, base, strides, size); break;
    case 8: copy_strided<8>(bytes.data(), out.data(), shape, base, strides, size); break;
    default: copy_strided<0>(bytes.data(), out.data(), shape, base, strides, size); break;
  }
  return *Tensor::from_vec(std::move(out), {shape[0], shape[1], shape[2]}, tensor.dtype());
}

tl::expected<Tensor, std::string> cast(const Tensor& tensor, DType dtype) {
  // Besides sharing storage, this early return keeps large 64-bit integers exact, since they would
  // otherwise be rounded on the way through f64.
  if (tensor.dtype() == dtype) return tensor;
  const auto values = to_f64_vec(tensor);
  return encode_f64_to(values, tensor.shape(), dtype);
}

// Builds the whole byte buffer first and lets Tensor::from_vec pair it with the shape, passing on
// its error as text. For integer and bool targets the first unacceptable value ends the call, so
// no partly converted tensor is returned.
tl::expected<Tensor, std::string> encode_f64_to(std::span<const double> values, std::vector<std::int64_t> shape,
                                                DType dtype) {
  std::vector<std::uint8_t> bytes;
  switch (dtype) {
    case DType::Unspecified:
      return tl::unexpected(
          korvex_spaces::to_string(korvex_spaces::ScalarError{korvex_spaces::ScalarError::UnspecifiedDtype{}}));
    case DType::Float64: store_all(bytes, values); break;
    case DType::Float32: {
      std::vector<float> narrow(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) narrow[i] = static_cast<float>(values[i]);
      store_all(bytes, std::span<const float>(narrow));
      break;
    }
    case DType::Float16: {
      std::vector<std::uint16_t> half(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) half[i] = korvex_base::f64_to_f16_bits(values[i]);
      store_all(bytes, std::span<const std::uint16_t>(half));
      break;
    }
    default: {
      std::vector<std::int64_t> ints(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        // NaN and the infinities fail here: their difference from trunc is not zero.
        if (!(v - std::trunc(v) == 0.0)) {
          return tl::unexpected(fmt::format("cannot cast non-integral value {} to {}", korvex_base::float_text(v),
                                            korvex_spaces::display_name(dtype)));
        }
        // A plain cast of a double beyond the i64 range is undefined, so the value saturates
        // before it is checked. For an int32 target, 1e30 becomes the largest i64, which the range
        // check then refuses.
        ints[i] = korvex_spaces::saturating_f64_to_i64(v);
        if (auto ok = korvex_spaces::check_int_in_dtype_range(ints[i], dtype); !ok)
          return tl::unexpected(korvex_spaces::to_string(ok.error()));
      }
      auto encoded = korvex_spaces::encode_i64_scalars(ints, dtype);
      if (!encoded) return tl::unexpected(korvex_spaces::to_string(encoded.error()));
      bytes = std::move(*encoded);
      break;
    }
  }
  auto tensor = Tensor::from_vec(std::move(bytes), std::move(shape), dtype);
  if (!tensor) return tl::unexpected(korvex_spaces::to_string(tensor.error()));
  return std::move(*tensor);
}

std::vector<std::string> single_quoted_keys(const ValueMap& map) {
  std::vector<std::string> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back("'" + escaped_in_place(entry.first) + "'");
  return out;
}

}  // namespace korvex_adapters::apply
