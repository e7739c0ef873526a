/*
 * Turns raw element bytes into doubles. Both public functions first have element_count confirm
 * that the bytes split evenly into elements, then convert through element_to_f64, so unusable
 * input ends as none or as the fallback, not as an error.
 */
#include "korvex_spaces/typed_bound.hpp"

#include <cstdint>

#include "korvex_spaces/scalar.hpp"

namespace korvex_spaces {
namespace {

double element_to_f64(const std::uint8_t* p, DType dtype) {
  const Scalar s = decode_one(p, dtype);
  if (s.is_bool()) return s.as_bool() ? 1.0 : 0.0;
  if (s.is_int()) {
    // as_int() is signed, so without the cast a large Uint64 would come out negative: -1 becomes
    // 2^64 - 1, which rounds to 2^64 as a double.
    if (dtype == DType::Uint64) return static_cast<double>(static_cast<std::uint64_t>(s.as_int()));
    return static_cast<double>(s.as_int());
  }
  return s.as_float();
}

// Element count of `bytes`, or none when the dtype or the length rules it out.
std::optional<std::size_t> element_count(ByteSpan bytes, DType dtype) {
  if (dtype == DType::Unspecified) return std::nullopt;
  const std::size_t size = element_size(dtype);
  if (size == 0 || bytes.size() % size != 0) return std::nullopt;
  return bytes.size() / size;
}

}  // namespace

std::optional<double> decode_typed_one(ByteSpan bytes, DType dtype) {
  const auto count = element_count(bytes, dtype);
  if (!count || *count == 0) return std::nullopt;
  return element_to_f64(bytes.data(), dtype);
}

std::vector<double> decode_typed_many(ByteSpan bytes, DType dtype, std::size_t n, double fallback) {
  const auto count = element_count(bytes, dtype);
  // There is no partial decoding: two elements with n = 3 give three fallbacks.
  if (!count || *count != n) return std::vector<double>(n, fallback);
  std::vector<double> out;
  out.reserve(n);
  const std::size_t size = element_size(dtype);
  for (std::size_t i = 0; i < n; ++i) out.push_back(element_to_f64(bytes.data() + i * size, dtype));
  return out;
}

}  // namespace korvex_spaces
