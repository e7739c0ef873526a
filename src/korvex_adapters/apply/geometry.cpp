/*
 * Converts rotations between quaternion, axis-angle, 6D and Euler values, in general by building a
 * 3x3 matrix with to_matrix and reading it back with matrix_to. convert_rotation checks the width
 * first and has two shortcuts that avoid the matrix; convert_rotation_with multiplies a further
 * rotation in between the two halves. The functions keep no state. Float and double steps are
 * mixed on purpose-built lines, so moving a cast can change the low bits of a result.
 */
#include "korvex_adapters/apply/geometry.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "korvex_adapters/spec/rotation_literal.hpp"

namespace korvex_adapters::apply {
namespace {

using spec::RotationEncoding;

// Used both as the cutoff under which a norm counts as zero and as a term added to divisors, so a
// larger value would also shift ordinary results.
constexpr double kEpsilon = 1e-8;
constexpr Matrix3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

// The encoding's values, missing ones as zero.
std::array<float, 6> padded(std::span<const float> values, RotationEncoding encoding) {
  std::array<float, 6> v{};
  // Values past the encoding's width are ignored, and a short span leaves the zeros from the
  // initialisation in place.
  const std::size_t n = std::min(values.size(), spec::width(encoding));
  for (std::size_t i = 0; i < n; ++i) v[i] = values[i];
  return v;
}

// The norm and the divisions are done in float, the products in double. For example (0, 0, 2, 0)
// normalises to z = 1 and gives the diagonal -1, -1, 1, a half turn about z.
Matrix3 quaternion_matrix(QuatXyzw q) {
  const float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  if (static_cast<double>(n) <= kEpsilon) return kIdentity;
  const double x = q.x / n, y = q.y / n, z = q.z / n, w = q.w / n;
  return {
      static_cast<float>(1 - 2 * (y * y + z * z)), static_cast<float>(2 * (x * y - z * w)),
      static_cast<float>(2 * (x * z + y * w)),     static_cast<float>(2 * (x * y + z * w)),
      static_cast<float>(1 - 2 * (x * x + z * z)), static_cast<float>(2 * (y * z - x * w)),
      static_cast<float>(2 * (x * z - y * w)),     static_cast<float>(2 * (y * z + x * w)),
      static_cast<float>(1 - 2 * (x * x + y * y)),
  };
}

// Rodrigues' formula, I + sin(angle) K + (1 - cos(angle)) K², with K the cross-product matrix of
// the unit axis. For (0, 0, pi/2) the rows come out as about (0, -1, 0), (1, 0, 0), (0, 0, 1).
Matrix3 axis_angle_matrix(const std::array<float, 6>& v) {
  const float angle = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (static_cast<double>(angle) <= kEpsilon) return kIdentity;
  const float kx = v[0] / angle, ky = v[1] / angle, kz = v[2] / angle;
  const float s = static_cast<float>(std::sin(static_cast<double>(angle)));
  const float omc = static_cast<float>(1.0 - std::cos(static_cast<double>(angle)));
  const Matrix3 k{0, -kz, ky, kz, 0, -kx, -ky, kx, 0};
  Matrix3 r{};
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      const float k2 = k[row * 3 + 0] * k[0 * 3 + col] + k[row * 3 + 1] * k[1 * 3 + col] + k[row * 3 + 2] * k[2 * 3 + col];
      const float id = row == col ? 1.0F : 0.0F;
      r[row * 3 + col] = id + s * k[row * 3 + col] + omc * k2;
    }
  }
  return r;
}

// A zero vector gets the divisor 1e-8 and stays zero instead of turning into NaN. For a length of
// 1 the addition is lost in the narrowing, so unit vectors are unchanged.
float norm_plus_epsilon(float a, float b, float c) {
  const float len = std::sqrt(a * a + b * b + c * c);
  return static_cast<float>(static_cast<double>(len) + kEpsilon);
}

// Gram-Schmidt: a is normalised, its share is removed from b, and their cross product completes
// the columns. With a = (2, 0, 0) and b = (1, 1, 0), a becomes (1, 0, 0), b becomes (0, 1, 0) and
// c is (0, 0, 1). An all-zero input gives a zero matrix, not the identity.
Matrix3 six_d_matrix(std::array<float, 3> a, std::array<float, 3> b) {
  const float d1 = norm_plus_epsilon(a[0], a[1], a[2]);
  for (float& x : a) x /= d1;
  // Needs the normalised a, and has to be complete before the loop starts to overwrite b.
  const float dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  for (int i = 0; i < 3; ++i) b[i] = b[i] - dot * a[i];
  const float d2 = norm_plus_epsilon(b[0], b[1], b[2]);
  for (float& x : b) x /= d2;
  const std::array<float, 3> c{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  return {a[0], b[0], c[0], a[1], b[1], c[1], a[2], b[2], c[2]};
}

// The product Rz(c) Ry(b) Rx(a): a column vector is turned about the fixed x axis first, then y,
// then z. euler_of() inverts exactly this order, so the two must change together.
Matrix3 euler_matrix(const std::array<float, 6>& v) {
  const double a = v[0], b = v[1], c = v[2];
  const double sa = std::sin(a), ca = std::cos(a), sb = std::sin(b), cb = std::cos(b), sc = std::sin(c), cc = std::cos(c);
  return {
      static_cast<float>(cb * cc), static_cast<float>(sa * sb * cc - ca * sc), static_cast<float>(ca * sb * cc + sa * sc),
      static_cast<float>(cb * sc), static_cast<float>(sa * sb * sc + ca * cc), static_cast<float>(ca * sb * sc - sa * cc),
      static_cast<float>(-sb),     static_cast<float>(sa * cb),                static_cast<float>(ca * cb),
  };
}

}  // namespace

QuatXyzw as_quat_xyzw(std::span<const float> values, RotationEncoding encoding) {
  const auto v = padded(values, encoding);
  if (encoding == RotationEncoding::QuatWxyz) return {v[1], v[2], v[3], v[0]};
  return {v[0], v[1], v[2], v[3]};
}

Matrix3 to_matrix(std::span<const float> values, RotationEncoding encoding) {
  const auto v = padded(values, encoding);
  switch (encoding) {
    case RotationEncoding::QuatXyzw:
    case RotationEncoding::QuatWxyz: return quaternion_matrix(as_quat_xyzw(values, encoding));
    case RotationEncoding::AxisAngle: return axis_angle_matrix(v);
    // rot6d stores the first two matrix columns one after the other. The row-major form
    // interleaves them, so its first column sits at 0, 2 and 4.
    case RotationEncoding::Rot6d: return six_d_matrix({v[0], v[1], v[2]}, {v[3], v[4], v[5]});
    case RotationEncoding::Rot6dRowmajor: return six_d_matrix({v[0], v[2], v[4]}, {v[1], v[3], v[5]});
    case RotationEncoding::EulerXyz: return euler_matrix(v);
  }
  return kIdentity;
}

namespace {

double at(const Matrix3& m, int r, int c) { return static_cast<double>(m[r * 3 + c]); }

std::array<float, 3> axis_angle_of(const Matrix3& m) {
  // The trace of a rotation is 1 + 2 cos(angle). Rounding can push the cosine slightly past 1,
  // where acos would return NaN, hence the clamp.
  const double t = std::clamp(((at(m, 0, 0) + at(m, 1, 1) + at(m, 2, 2)) - 1.0) * 0.5, -1.0, 1.0);
  const double angle = std::acos(t);
  if (std::fabs(angle) < kEpsilon) return {0, 0, 0};
  const double s = std::sin(angle);
  // Angles near zero have already returned, so a vanishing sine means a half turn. There the
  // off-diagonal differences are near zero and carry no axis, so the axis is taken from the
  // quaternion.
  if (std::fabs(s) < kEpsilon) return quat_xyzw_to_axis_angle(matrix_to_quat_xyzw(m));
  // Each difference below is 2 sin(angle) times an axis component. For a quarter turn about z,
  // m[3] - m[1] is 2 and f is about 0.785, which gives 1.571.
  const float f = static_cast<float>(angle / (2.0 * s + kEpsilon));
  return {(m[7] - m[5]) * f, (m[2] - m[6]) * f, (m[3] - m[1]) * f};
}

// Reads the angles back from the entries euler_matrix() writes. asin limits the middle angle to
// [-pi/2, pi/2], so a triple outside that range returns as a different triple for the same
// rotation.
std::array<float, 3> euler_of(const Matrix3& m) {
  const double sb = std::clamp(-at(m, 2, 0), -1.0, 1.0);
  const double b = std::asin(sb);
  const double cb = std::sqrt(std::max(1.0 - sb * sb, 0.0));
  double a = 0, c = 0;
  if (cb > kEpsilon) {
    a = std::atan2(at(m, 2, 1), at(m, 2, 2));
    c = std::atan2(at(m, 1, 0), at(m, 0, 0));
  } else {
    // With the middle angle at a quarter turn, x and z turn about the same line and only their
    // combination is known. z stays 0 and x takes it all: (0.5, pi/2, 0.2) comes back as about
    // (0.3, pi/2, 0).
    a = std::atan2(sb * at(m, 0, 1), at(m, 1, 1));
  }
  return {static_cast<float>(a), static_cast<float>(b), static_cast<float>(c)};
}

Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
  Matrix3 r{};
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      r[row * 3 + col] = a[row * 3 + 0] * b[0 * 3 + col] + a[row * 3 + 1] * b[1 * 3 + col] + a[row * 3 + 2] * b[2 * 3 + col];
    }
  }
  return r;
}

// to_matrix() would quietly pad or cut a wrong width, so the conversions that report errors call
// this first.
tl::expected<void, std::string> check_width(std::span<const float> values, RotationEncoding from) {
  if (values.size() == spec::width(from)) return {};
  return tl::unexpected(fmt::format("expected {}-element {} rotation, got shape ({},)", spec::width(from),
                                    spec::wire_name(from), values.size()));
}

}  // namespace

QuatXyzw matrix_to_quat_xyzw(const Matrix3& m) {
  const double m00 = at(m, 0, 0), m01 = at(m, 0, 1), m02 = at(m, 0, 2);
  const double m10 = at(m, 1, 0), m11 = at(m, 1, 1), m12 = at(m, 1, 2);
  const double m20 = at(m, 2, 0), m21 = at(m, 2, 1), m22 = at(m, 2, 2);
  const double tr = m00 + m11 + m22;
  double x = 0, y = 0, z = 0, w = 0;
  // The branches pick a component that is large enough to divide by, which keeps the square root
  // away from zero. For a half turn about x, with diagonal 1, -1, -1, the trace is -1 and m00 is
  // largest, so s = 4, x = 1 and w = 0.
  if (tr > 0) {
    const double s = 2.0 * std::sqrt(tr + 1.0);
    w = s / 4.0, x = (m21 - m12) / s, y = (m02 - m20) / s, z = (m10 - m01) / s;
  } else if (m00 > m11 && m00 > m22) {
    const double s = 2.0 * std::sqrt(1.0 + m00 - m11 - m22);
    w = (m21 - m12) / s, x = s / 4.0, y = (m01 + m10) / s, z = (m02 + m20) / s;
  } else if (m11 > m22) {
    const double s = 2.0 * std::sqrt(1.0 + m11 - m00 - m22);
    w = (m02 - m20) / s, x = (m01 + m10) / s, y = s / 4.0, z = (m12 + m21) / s;
  } else {
    const double s = 2.0 * std::sqrt(1.0 + m22 - m00 - m11);
    w = (m10 - m01) / s, x = (m02 + m20) / s, y = (m12 + m21) / s, z = s / 4.0;
  }
  return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), static_cast<float>(w)};
}

std::array<float, 3> quat_xyzw_to_axis_angle(QuatXyzw q) {
  const float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  if (static_cast<double>(n) <= kEpsilon) return {0, 0, 0};
  const float x = q.x / n, y = q.y / n, z = q.z / n;
  const float s = std::sqrt(x * x + y * y + z * z);
  // Without a vector part there is no axis to divide out. This also maps w = -1 to no rotation,
  // where the formula below would give a full turn.
  if (static_cast<double>(s) <= kEpsilon) return {0, 0, 0};
  // atan2 stays accurate for small angles, where acos of w would lose digits.
  const double angle = 2.0 * std::atan2(static_cast<double>(s), static_cast<double>(q.w / n));
  const float f = static_cast<float>(angle / static_cast<double>(s));
  return {x * f, y * f, z * f};
}

std::vector<float> matrix_to(const Matrix3& m, RotationEncoding encoding) {
  switch (encoding) {
    case RotationEncoding::QuatXyzw: {
      const auto q = matrix_to_quat_xyzw(m);
      return {q.x, q.y, q.z, q.w};
    }
    case RotationEncoding::QuatWxyz: {
      const auto q = matrix_to_quat_xyzw(m);
      return {q.w, q.x, q.y, q.z};
    }
    case RotationEncoding::AxisAngle: {
      const auto v = axis_angle_of(m);
      return {v.begin(), v.end()};
    }
    case RotationEncoding::Rot6d: return {m[0], m[3], m[6], m[1], m[4], m[7]};
    case RotationEncoding::Rot6dRowmajor: return {m[0], m[1], m[3], m[4], m[6], m[7]};
    case RotationEncoding::EulerXyz: {
      const auto v = euler_of(m);
      return {v.begin(), v.end()};
    }
  }
  return {};
}

tl::expected<std::vector<float>, std::string> convert_rotation(std::span<const float> values, RotationEncoding from,
                                                               RotationEncoding to) {
  if (auto ok = check_width(values, from); !ok) return tl::unexpected(std::move(ok.error()));
  // Equal encodings return the input as given, so a quaternion that is not of unit length is not
  // normalised here.
  if (from == to) return std::vector<float>(values.begin(), values.end());
  const bool quaternion = from == RotationEncoding::QuatXyzw || from == RotationEncoding::QuatWxyz;
  // The direct route keeps the sign of w. (0, 0, 0.7071, -0.7071) gives about 4.712 about z, while
  // the matrix route would give -1.571.
  if (quaternion && to == RotationEncoding::AxisAngle) {
    const auto v = quat_xyzw_to_axis_angle(as_quat_xyzw(values, from));
    return std::vector<float>(v.begin(), v.end());
  }
  return matrix_to(to_matrix(values, from), to);
}

tl::expected<std::vector<float>, std::string> convert_rotation_with(std::span<const float> values,
                                                                    RotationEncoding from, RotationEncoding to,
                                                                    const spec::RotationLiteral* post_rotate) {
  if (post_rotate == nullptr) return convert_rotation(values, from, to);
  if (auto ok = check_width(values, from); !ok) return tl::unexpected(std::move(ok.error()));
  // The post-rotation stands on the right, so a column vector meets it before the rotation given
  // by the values.
  return matrix_to(multiply(to_matrix(values, from), post_rotate->matrix()), to);
}

}  // namespace korvex_adapters::apply
