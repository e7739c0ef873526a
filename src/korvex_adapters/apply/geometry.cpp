#include "korvex_adapters/apply/geometry.hpp"

#include <cmath>

namespace korvex_adapters::apply {
namespace {

using spec::RotationEncoding;

constexpr double kEpsilon = 1e-8;
constexpr Matrix3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

// The encoding's values, missing ones as zero.
std::array<float, 6> padded(std::span<const float> values, RotationEncoding encoding) {
  std::array<float, 6> v{};
  const std::size_t n = std::min(values.size(), spec::width(encoding));
  for (std::size_t i = 0; i < n; ++i) v[i] = values[i];
  return v;
}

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

float norm_plus_epsilon(float a, float b, float c) {
  const float len = std::sqrt(a * a + b * b + c * c);
  return static_cast<float>(static_cast<double>(len) + kEpsilon);
}

Matrix3 six_d_matrix(std::array<float, 3> a, std::array<float, 3> b) {
  const float d1 = norm_plus_epsilon(a[0], a[1], a[2]);
  for (float& x : a) x /= d1;
  const float dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  for (int i = 0; i < 3; ++i) b[i] = b[i] - dot * a[i];
  const float d2 = norm_plus_epsilon(b[0], b[1], b[2]);
  for (float& x : b) x /= d2;
  const std::array<float, 3> c{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  return {a[0], b[0], c[0], a[1], b[1], c[1], a[2], b[2], c[2]};
}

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
    case RotationEncoding::Rot6d: return six_d_matrix({v[0], v[1], v[2]}, {v[3], v[4], v[5]});
    case RotationEncoding::Rot6dRowmajor: return six_d_matrix({v[0], v[2], v[4]}, {v[1], v[3], v[5]});
    case RotationEncoding::EulerXyz: return euler_matrix(v);
  }
  return kIdentity;
}

}  // namespace korvex_adapters::apply
