// Rotation geometry shared by the adapter documents and the per-step
// conversions: a rotation's 3x3 matrix from its values in any standard
// encoding. Every step's precision (f32 or f64) is fixed, so results are
// identical wherever they are computed.
#pragma once

#include <array>
#include <span>

#include "korvex_adapters/spec/rotation_encoding.hpp"

namespace korvex_adapters::apply {

// Row by row: the element of row r and column c is at 3r + c.
using Matrix3 = std::array<float, 9>;

struct QuatXyzw {
  float x, y, z, w;
};

// quat_wxyz values reordered to (x, y, z, w); quat_xyzw taken as it is.
QuatXyzw as_quat_xyzw(std::span<const float> values, spec::RotationEncoding encoding);

// Never fails. Quaternions are normalised first; a quaternion or axis-angle
// vector of norm at most 1e-8 gives the identity. Values beyond the span
// (fewer than the encoding's width) are taken as zero.
Matrix3 to_matrix(std::span<const float> values, spec::RotationEncoding encoding);

}  // namespace korvex_adapters::apply
