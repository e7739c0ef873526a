#include "korvex_adapters/apply/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using korvex_adapters::apply::Matrix3;
using korvex_adapters::apply::to_matrix;
using korvex_adapters::spec::RotationEncoding;

constexpr Matrix3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

void expect_near(const Matrix3& got, const Matrix3& want, const char* what) {
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << what << " element " << i;
}

Matrix3 matrix(std::vector<float> values, RotationEncoding e) { return to_matrix(values, e); }

TEST(Geometry, EveryEncodingGivesTheSameRotationRowByRow) {
  const float h = static_cast<float>(std::sqrt(0.5));
  const float quarter = static_cast<float>(std::numbers::pi / 2);
  // A quarter turn about z maps x to y: column 0 is (0, 1, 0).
  const Matrix3 rz{0, -1, 0, 1, 0, 0, 0, 0, 1};
  expect_near(matrix({0, 0, h, h}, RotationEncoding::QuatXyzw), rz, "quat_xyzw");
  expect_near(matrix({h, 0, 0, h}, RotationEncoding::QuatWxyz), rz, "quat_wxyz");
  expect_near(matrix({0, 0, quarter}, RotationEncoding::AxisAngle), rz, "axis_angle");
  expect_near(matrix({0, 0, quarter}, RotationEncoding::EulerXyz), rz, "euler_xyz");
  expect_near(matrix({0, 1, 0, -1, 0, 0}, RotationEncoding::Rot6d), rz, "rot6d");
  expect_near(matrix({0, -1, 1, 0, 0, 0}, RotationEncoding::Rot6dRowmajor), rz, "rot6d_rowmajor");
  // Euler angles compose as Rz(c) Ry(b) Rx(a): a quarter turn about x alone.
  expect_near(matrix({quarter, 0, 0}, RotationEncoding::EulerXyz), {1, 0, 0, 0, 0, -1, 0, 1, 0}, "euler x");
  expect_near(matrix({0, quarter, 0}, RotationEncoding::EulerXyz), {0, 0, 1, 0, 1, 0, -1, 0, 0}, "euler y");
}

TEST(Geometry, QuaternionsAreNormalisedAndTinyVectorsGiveTheIdentity) {
  EXPECT_EQ(matrix({0, 0, 0, 2}, RotationEncoding::QuatXyzw), kIdentity);
  EXPECT_EQ(matrix({0, 0, 0, 0}, RotationEncoding::QuatXyzw), kIdentity);
  EXPECT_EQ(matrix({1e-9F, 0, 0, 0}, RotationEncoding::QuatWxyz), kIdentity);
  EXPECT_EQ(matrix({0, 0, 0}, RotationEncoding::AxisAngle), kIdentity);
  EXPECT_EQ(matrix({1e-9F, 0, 0}, RotationEncoding::AxisAngle), kIdentity);
  EXPECT_EQ(matrix({3, 0, 0, 0}, RotationEncoding::QuatWxyz), kIdentity);
  expect_near(matrix({0, 0, 0.5F, 0.5F}, RotationEncoding::QuatXyzw), {0, -1, 0, 1, 0, 0, 0, 0, 1}, "scaled quat");
}

TEST(Geometry, SixDColumnsAreOrthonormalised) {
  expect_near(matrix({2, 0, 0, 1, 3, 0}, RotationEncoding::Rot6d), kIdentity, "gram-schmidt");
  EXPECT_EQ(matrix({0, 0, 0, 0, 0, 0}, RotationEncoding::Rot6d), (Matrix3{}));
}

TEST(Geometry, MissingValuesAreTakenAsZero) {
  EXPECT_EQ(matrix({}, RotationEncoding::QuatXyzw), kIdentity);
  EXPECT_EQ(matrix({}, RotationEncoding::EulerXyz), kIdentity);
}

}  // namespace
