// Rotation geometry shared by the adapter documents and the per-step
// conversions: a rotation's 3x3 matrix from its values in any standard
// encoding. Every step's precision (f32 or f64) is fixed, so results are
// identical wherever they are computed.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_adapters/spec/rotation_encoding.hpp"

namespace korvex_adapters::spec {
class RotationLiteral;
}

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

// The matrix in `encoding`'s values; 6D forms are not re-orthonormalised.
std::vector<float> matrix_to(const Matrix3& m, spec::RotationEncoding encoding);

// The component that carries s / 4 is positive; w's sign is not forced.
QuatXyzw matrix_to_quat_xyzw(const Matrix3& m);

// A quaternion with negative w gives an angle between pi and 2 pi.
std::array<float, 3> quat_xyzw_to_axis_angle(QuatXyzw q);

// One rotation from `from` to `to`: unchanged when they are equal, directly
// from a quaternion to axis-angle, otherwise through the matrix. Fails only
// on a wrong width: "expected 4-element quat_xyzw rotation, got shape (3,)".
tl::expected<std::vector<float>, std::string> convert_rotation(std::span<const float> values,
                                                               spec::RotationEncoding from, spec::RotationEncoding to);

// With a post-rotation P the result is always the matrix M(values) P
// written in `to`, even when `from` equals `to`.
tl::expected<std::vector<float>, std::string> convert_rotation_with(std::span<const float> values,
                                                                    spec::RotationEncoding from,
                                                                    spec::RotationEncoding to,
                                                                    const spec::RotationLiteral* post_rotate);

}  // namespace korvex_adapters::apply
