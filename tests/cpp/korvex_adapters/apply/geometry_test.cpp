/*
 * Checks rotations at two levels: to_matrix, which turns an encoding into a row-major 3x3 matrix,
 * and the convert functions, which go from one encoding to another. The first half fixes the
 * conventions by writing one quarter turn about z in each encoding. The second half builds on them
 * to show when a conversion keeps its input's sign or angles and when a trip through the matrix
 * picks one standard form.
 */
#include "korvex_adapters/apply/geometry.hpp"

#include "korvex_adapters/spec/rotation_literal.hpp"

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
  // Sine and cosine of 45 degrees, because a quaternion stores half the angle of the quarter turn.
  const float h = static_cast<float>(std::sqrt(0.5));
  const float quarter = static_cast<float>(std::numbers::pi / 2);
  // A quarter turn about z maps x to y: column 0 is (0, 1, 0).
  const Matrix3 rz{0, -1, 0, 1, 0, 0, 0, 0, 1};
  expect_near(matrix({0, 0, h, h}, RotationEncoding::QuatXyzw), rz, "quat_xyzw");
  expect_near(matrix({h, 0, 0, h}, RotationEncoding::QuatWxyz), rz, "quat_wxyz");
  expect_near(matrix({0, 0, quarter}, RotationEncoding::AxisAngle), rz, "axis_angle");
  expect_near(matrix({0, 0, quarter}, RotationEncoding::EulerXyz), rz, "euler_xyz");
  // Rot6d lists the first two matrix columns one after the other, (0, 1, 0) and (-1, 0, 0); the
  // row-major form lists the same 3x2 block row by row.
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
  // Exact equality matters: a turn of 1e-9 radians would otherwise leave about 1e-9 off the
  // diagonal.
  EXPECT_EQ(matrix({1e-9F, 0, 0}, RotationEncoding::AxisAngle), kIdentity);
  EXPECT_EQ(matrix({3, 0, 0, 0}, RotationEncoding::QuatWxyz), kIdentity);
  expect_near(matrix({0, 0, 0.5F, 0.5F}, RotationEncoding::QuatXyzw), {0, -1, 0, 1, 0, 0, 0, 0, 1}, "scaled quat");
}

TEST(Geometry, SixDColumnsAreOrthonormalised) {
  // The first column (2, 0, 0) scales to (1, 0, 0); taking its share out of (1, 3, 0) leaves (0,
  // 3, 0), which scales to (0, 1, 0). Their cross product gives the third.
  expect_near(matrix({2, 0, 0, 1, 3, 0}, RotationEncoding::Rot6d), kIdentity, "gram-schmidt");
  // Zero columns have no direction to normalise, and the result is the all-zero matrix, not the
  // identity that a zero quaternion gives.
  EXPECT_EQ(matrix({0, 0, 0, 0, 0, 0}, RotationEncoding::Rot6d), (Matrix3{}));
}

// Only to_matrix is this lenient; the convert functions below refuse a wrong width.
TEST(Geometry, MissingValuesAreTakenAsZero) {
  EXPECT_EQ(matrix({}, RotationEncoding::QuatXyzw), kIdentity);
  EXPECT_EQ(matrix({}, RotationEncoding::EulerXyz), kIdentity);
}

}  // namespace

namespace {

using korvex_adapters::apply::convert_rotation;
using korvex_adapters::apply::convert_rotation_with;

std::vector<float> convert(std::vector<float> v, RotationEncoding from, RotationEncoding to) {
  auto out = convert_rotation(v, from, to);
  EXPECT_TRUE(out) << out.error();
  return out ? *out : std::vector<float>{};
}

TEST(RotationConversion, Examples) {
  using E = RotationEncoding;
  const float pi = std::numbers::pi_v<float>;
  struct Case {
    const char* name;
    std::vector<float> values;
    E from, to;
    std::vector<float> want;
    float tolerance;
  };
  const float s = static_cast<float>(std::sin(0.5)), c = static_cast<float>(std::cos(0.5));
  // Quaternion to axis-angle keeps the sign: (0, 0, -s, -c) is the same one-radian turn, yet comes
  // out as 2 pi - 1 about -z. Going through the matrix loses it: a yaw of 3.5 returns as 3.5 - 2
  // pi, about -2.783, and (0, 0, 0.6, -0.8) returns with w positive. A zero rot6d gives the zero
  // matrix, which is no rotation, hence the non-unit quaternion.
  const Case cases[] = {
      {"quat to axis-angle, direct", {0, 0, s, c}, E::QuatXyzw, E::AxisAngle, {0, 0, 1}, 1e-6F},
      {"negated quaternion", {0, 0, -s, -c}, E::QuatXyzw, E::AxisAngle, {0, 0, -(2 * pi - 1)}, 1e-5F},
      {"euler to quat_xyzw", {0, 0, 1}, E::EulerXyz, E::QuatXyzw, {0, 0, 0.4794255F, 0.8775826F}, 1e-6F},
      {"euler to quat_wxyz", {0, 0, 1}, E::EulerXyz, E::QuatWxyz, {0.8775826F, 0, 0, 0.4794255F}, 1e-6F},
      {"euler past pi to axis-angle", {0, 0, 3.5F}, E::EulerXyz, E::AxisAngle, {0, 0, -2.7831853F}, 1e-5F},
      {"same encoding untouched", {0, 0, 0.6F, -0.8F}, E::QuatXyzw, E::QuatXyzw, {0, 0, 0.6F, -0.8F}, 0},
      {"through the matrix, w positive", {0, 0, 0.6F, -0.8F}, E::QuatXyzw, E::QuatWxyz, {0.8F, 0, 0, -0.6F}, 1e-6F},
      {"normalised", {0, 0, 2, 2}, E::QuatXyzw, E::QuatWxyz, {0.70710677F, 0, 0, 0.70710677F}, 1e-6F},
      {"zero quaternion", {0, 0, 0, 0}, E::QuatXyzw, E::QuatWxyz, {1, 0, 0, 0}, 0},
      {"zero quaternion to axis-angle", {0, 0, 0, 0}, E::QuatXyzw, E::AxisAngle, {0, 0, 0}, 0},
      {"zero rot6d", {0, 0, 0, 0, 0, 0}, E::Rot6d, E::QuatXyzw, {0, 0, 0.5F, 0}, 0},
      {"axis-angle to rot6d", {pi / 2, 0, 0}, E::AxisAngle, E::Rot6d, {1, 0, 0, 0, 0, 1}, 1e-6F},
      {"rot6d identity", {1, 0, 0, 0, 1, 0}, E::Rot6d, E::QuatXyzw, {0, 0, 0, 1}, 1e-6F},
      {"rot6d_rowmajor identity", {1, 0, 0, 1, 0, 0}, E::Rot6dRowmajor, E::QuatXyzw, {0, 0, 0, 1}, 1e-6F},
  };
  for (const auto& k : cases) {
    const auto got = convert(k.values, k.from, k.to);
    ASSERT_EQ(got.size(), k.want.size()) << k.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], k.want[i], k.tolerance) << k.name << " " << i;
  }
}

TEST(RotationConversion, GimbalLockFoldsYawIntoRoll) {
  using E = RotationEncoding;
  const float half_pi = std::numbers::pi_v<float> / 2;
  struct Case {
    std::vector<float> in, want;
  };
  // At pitch +pi/2 only roll minus yaw is determined, 0.3 - 0.1 = 0.2, and at -pi/2 only their
  // sum, 0.4; yaw then becomes 0. At 1.2 all three angles survive.
  const Case cases[] = {
      {{0.3F, half_pi, 0.1F}, {0.2F, half_pi, 0}},
      {{0.3F, -half_pi, 0.1F}, {0.4F, -half_pi, 0}},
      {{0.3F, 1.2F, 0.1F}, {0.3F, 1.2F, 0.1F}},
  };
  for (const auto& c : cases) {
    // The detour through rot6d is needed because equal encodings would return the input untouched.
    const auto back = convert(convert(c.in, E::EulerXyz, E::Rot6d), E::Rot6d, E::EulerXyz);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(back[i], c.want[i], 1e-5) << c.in[1] << " " << i;
  }
}

TEST(RotationConversion, PostRotateAppliesOnTheRight) {
  using E = RotationEncoding;
  auto literal = korvex_adapters::spec::RotationLiteral::try_from(
      {E::EulerXyz, {0.0, 0.0, std::numbers::pi / 2}});
  ASSERT_TRUE(literal) << literal.error();
  const std::vector<float> roll{0.3F, 0, 0};
  auto out = convert_rotation_with(roll, E::EulerXyz, E::EulerXyz, &*literal);
  ASSERT_TRUE(out);
  // Rx(0.3) Rz(pi/2) equals Rz(pi/2) Ry(-0.3), so the roll turns into a negative pitch.
  // Multiplying on the left would give (0.3, 0, pi/2) instead.
  const std::vector<float> want{0, -0.3F, std::numbers::pi_v<float> / 2};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR((*out)[i], want[i], 1e-6) << i;

  // Even an identity literal sends equal encodings through the matrix, so the locked angles fold
  // to roll 0.2 and yaw 0.
  auto identity = korvex_adapters::spec::RotationLiteral::try_from({E::EulerXyz, {0.0, 0.0, 0.0}});
  ASSERT_TRUE(identity);
  const float half_pi = std::numbers::pi_v<float> / 2;
  auto locked = convert_rotation_with(std::vector<float>{0.3F, half_pi, 0.1F}, E::EulerXyz, E::EulerXyz, &*identity);
  ASSERT_TRUE(locked);
  EXPECT_NEAR((*locked)[0], 0.2F, 1e-5);
  EXPECT_NEAR((*locked)[2], 0.0F, 1e-6);
}

TEST(RotationConversion, WrongWidthIsTheOnlyFailure) {
  auto out = convert_rotation(std::vector<float>{0, 0, 1}, RotationEncoding::QuatXyzw, RotationEncoding::AxisAngle);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "expected 4-element quat_xyzw rotation, got shape (3,)");
  // The width is checked even when both encodings are equal and no literal is given.
  auto with = convert_rotation_with(std::vector<float>{0, 0, 1}, RotationEncoding::QuatXyzw,
                                    RotationEncoding::QuatXyzw, nullptr);
  ASSERT_FALSE(with);
}

}  // namespace
