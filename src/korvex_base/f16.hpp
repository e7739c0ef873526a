// IEEE 754 binary16 conversions, correctly rounded (nearest, ties to even):
// subnormals and signed zeros as the standard gives them, overflow to
// infinity, NaN kept quiet with its sign and top mantissa bits.
#pragma once

#include <cstdint>

namespace korvex_base {

std::uint16_t f32_to_f16_bits(float v);
// Rounds the f64 directly, so no intermediate f32 rounding can shift a value
// across a half-precision tie.
std::uint16_t f64_to_f16_bits(double v);
// Exact widening; NaN and infinities kept.
float f16_bits_to_f32(std::uint16_t h);

}  // namespace korvex_base
