#include "korvex_base/f16.hpp"

#include <bit>
#include <cmath>

namespace korvex_base {
namespace {

// Rounds a binary floating-point value given by sign, unbiased exponent and
// full significand (implicit bit included, `frac_bits` fraction bits) to
// binary16, ties to even. Finite, non-zero inputs only.
template <typename U>
std::uint16_t round_to_f16(std::uint16_t sign, int unbiased_exp, U significand, int frac_bits) {
  const int e = unbiased_exp + 15;  // binary16 biased exponent
  if (e >= 31) return sign | 0x7C00u;
  // Number of low significand bits that do not fit the 10 fraction bits of
  // the result; subnormal results lose one more bit per step below 1.
  const int shift = e > 0 ? frac_bits - 10 : frac_bits - 10 + 1 - e;
  if (shift > frac_bits + 1) return sign;  // below half the smallest subnormal
  U kept = significand >> shift;
  const U rem = significand & ((U{1} << shift) - 1);
  const U half = U{1} << (shift - 1);
  if (rem > half || (rem == half && (kept & 1))) ++kept;
  if (e > 0) {
    // Drop the implicit bit and put the exponent in; a carry out of the
    // fraction rolls into the exponent (up to infinity), which is correct.
    const std::uint32_t frac = static_cast<std::uint32_t>(kept) - 0x400u;
    return static_cast<std::uint16_t>(sign | ((static_cast<std::uint32_t>(e) << 10) + frac));
  }
  // Subnormal (a carry to 0x400 is exactly the smallest normal's encoding).
  return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(kept));
}

}  // namespace

std::uint16_t f32_to_f16_bits(float v) {
  const auto x = std::bit_cast<std::uint32_t>(v);
  const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t exp = (x >> 23) & 0xFFu;
  const std::uint32_t man = x & 0x7FFFFFu;
  if (exp == 0xFF) {
    if (man == 0) return sign | 0x7C00u;
    return static_cast<std::uint16_t>(sign | 0x7E00u | (man >> 13));
  }
  if (exp == 0) {
    // f32 subnormals are far below half the smallest binary16 subnormal.
    return sign;
  }
  return round_to_f16<std::uint32_t>(sign, static_cast<int>(exp) - 127, man | 0x800000u, 23);
}

std::uint16_t f64_to_f16_bits(double v) {
  const auto x = std::bit_cast<std::uint64_t>(v);
  const auto sign = static_cast<std::uint16_t>((x >> 48) & 0x8000u);
  const auto exp = static_cast<std::uint32_t>((x >> 52) & 0x7FFu);
  const std::uint64_t man = x & ((std::uint64_t{1} << 52) - 1);
  if (exp == 0x7FF) {
    if (man == 0) return sign | 0x7C00u;
    return static_cast<std::uint16_t>(sign | 0x7E00u | static_cast<std::uint16_t>(man >> 42));
  }
  if (exp == 0) return sign;
  return round_to_f16<std::uint64_t>(sign, static_cast<int>(exp) - 1023, man | (std::uint64_t{1} << 52), 52);
}

float f16_bits_to_f32(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1Fu;
  const std::uint32_t man = h & 0x3FFu;
  if (exp == 0x1F) return std::bit_cast<float>(sign | 0x7F800000u | (man << 13));
  if (exp == 0) {
    const float mag = std::ldexp(static_cast<float>(man), -24);
    return sign ? -mag : mag;
  }
  return std::bit_cast<float>(sign | ((exp + 112u) << 23) | (man << 13));
}

}  // namespace korvex_base
