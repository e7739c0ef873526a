/*
 * Tests rotation literals, which pair an encoding with a list of numbers and must describe a
 * rotation. Literals come in two ways: through try_from with values built in code, and through
 * de_post_rotate with JSON. Both report the same validation messages. A literal that passes keeps
 * the numbers as written and also gives a 3x3 matrix, which is where non-unit quaternions and the
 * two 6D layouts are resolved.
 */
#include "korvex_adapters/spec/rotation_literal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "korvex_adapters/spec/test_json.hpp"

namespace {

using namespace korvex_adapters::spec;
using korvex_adapters::testing::parse;

// Reduces the result to "valid" or the message. The matrix is not looked at here, so a row can
// pass whatever rotation it describes.
std::string outcome(RotationEncoding e, std::vector<double> values) {
  auto lit = RotationLiteral::try_from(RotationLiteralWire{e, std::move(values)});
  return lit ? "valid" : lit.error();
}

constexpr korvex_adapters::apply::Matrix3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

TEST(RotationLiteral, ValidationTable) {
  const double nan = std::nan("");
  // The number of values is checked before they are tested for being finite, so four values with a
  // NaN for axis_angle report the count. Quaternions need not have unit length. The same six
  // numbers {1, 0, 0, 1, 0, 0} fail as rot6d, where both columns are (1, 0, 0), but pass as
  // rot6d_rowmajor, where the columns are (1, 0, 0) and (0, 1, 0).
  const struct {
    RotationEncoding e;
    std::vector<double> values;
    std::string outcome;
  } cases[] = {
      {RotationEncoding::QuatXyzw, {0, 0, 0, 1}, "valid"},
      {RotationEncoding::QuatXyzw, {0, 0, 0, 2}, "valid"},
      {RotationEncoding::QuatXyzw, {0, 0, 0, 0}, "valid"},
      {RotationEncoding::QuatWxyz, {1, 0, 0}, "post_rotate: encoding \"quat_wxyz\" needs 4 values, got 3"},
      {RotationEncoding::Rot6d, {1, 0, 0, 0, 1, 0}, "valid"},
      {RotationEncoding::Rot6d, {2, 0, 0, 0, 1, 0},
       "post_rotate: \"rot6d\" value [2.0, 0.0, 0.0, 0.0, 1.0, 0.0] is not a rotation (its columns are not "
       "orthonormal)"},
      {RotationEncoding::Rot6d, {1, 0, 0, 1, 0, 0},
       "post_rotate: \"rot6d\" value [1.0, 0.0, 0.0, 1.0, 0.0, 0.0] is not a rotation (its columns are not "
       "orthonormal)"},
      {RotationEncoding::Rot6dRowmajor, {1, 0, 0, 1, 0, 0}, "valid"},
      {RotationEncoding::Rot6d, {1.00004, 0, 0, 0, 1, 0}, "valid"},
      {RotationEncoding::Rot6d, {1.00006, 0, 0, 0, 1, 0},
       "post_rotate: \"rot6d\" value [1.00006, 0.0, 0.0, 0.0, 1.0, 0.0] is not a rotation (its columns are not "
       "orthonormal)"},
      {RotationEncoding::Rot6d, {1e-5, 0, 0, 0, 1e16, 0},
       "post_rotate: \"rot6d\" value [1e-5, 0.0, 0.0, 0.0, 1e16, 0.0] is not a rotation (its columns are not "
       "orthonormal)"},
      {RotationEncoding::AxisAngle, {0, 0, nan, 1}, "post_rotate: encoding \"axis_angle\" needs 3 values, got 4"},
      {RotationEncoding::AxisAngle, {0, 0, nan}, "post_rotate: value NaN must be finite"},
      {RotationEncoding::EulerXyz, {0, -std::numeric_limits<double>::infinity(), 0},
       "post_rotate: value -inf must be finite"},
      {RotationEncoding::AxisAngle, {0.3, -1.2, 2.0}, "valid"},
      {RotationEncoding::EulerXyz, {0.3, 1.2, 0.1}, "valid"},
      {RotationEncoding::QuatWxyz, {0.5, 0.5, 0.5, 0.5}, "valid"},
  };
  // The values are copied from the const row, so the helper can move its own copy into the
  // literal.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.e, c.values), c.outcome) << wire_name(c.e);
}

// Values beyond the f32 range turn into infinities and then a NaN matrix,
// which no tolerance comparison catches by itself.
TEST(RotationLiteral, RefusesValuesWhoseMatrixIsNotFinite) {
  // 1e39 is finite as a double but above the largest float, about 3.4e38, so it passes the check
  // on the input values and has to be refused later, by its matrix.
  EXPECT_EQ(outcome(RotationEncoding::QuatXyzw, {1e39, 0, 0, 1}),
            "post_rotate: \"quat_xyzw\" value [1e39, 0.0, 0.0, 1.0] is not a rotation (its columns are not "
            "orthonormal)");
  EXPECT_EQ(outcome(RotationEncoding::AxisAngle, {0, -1e39, 0}),
            "post_rotate: \"axis_angle\" value [0.0, -1e39, 0.0] is not a rotation (its columns are not orthonormal)");
  EXPECT_EQ(outcome(RotationEncoding::EulerXyz, {1e39, 0, 0}),
            "post_rotate: \"euler_xyz\" value [1e39, 0.0, 0.0] is not a rotation (its columns are not orthonormal)");
  // Large values are not refused as such: 1e18 squared is 1e36, which still fits a float, so the
  // quaternion can be scaled to unit length.
  EXPECT_EQ(outcome(RotationEncoding::QuatXyzw, {1e18, 0, 0, 1e18}), "valid");
}

TEST(RotationLiteral, KeepsValuesAsWrittenAndGivesTheMatrix) {
  auto lit = RotationLiteral::try_from(RotationLiteralWire{RotationEncoding::QuatXyzw, {0, 0, 0, 2}});
  ASSERT_TRUE(lit);
  // The stored 2 is not replaced by the normalised 1; scaling affects just the matrix.
  EXPECT_EQ(lit->value(), (std::vector<double>{0, 0, 0, 2}));
  EXPECT_EQ(lit->matrix(), kIdentity);
  auto zero = RotationLiteral::try_from(RotationLiteralWire{RotationEncoding::QuatXyzw, {0, 0, 0, 0}});
  // A quaternion of all zeros has no direction to normalise, and it gives the identity instead of
  // an error.
  EXPECT_EQ(zero->matrix(), kIdentity);
  auto rowmajor = RotationLiteral::try_from(RotationLiteralWire{RotationEncoding::Rot6dRowmajor, {1, 0, 0, 1, 0, 0}});
  EXPECT_EQ(rowmajor->matrix(), kIdentity);
  // The 6D columns are used unchanged, not normalised.
  auto near = RotationLiteral::try_from(RotationLiteralWire{RotationEncoding::Rot6d, {1.00004, 0, 0, 0, 1, 0}});
  ASSERT_TRUE(near);
  // The float suffix matters: the matrix holds the value rounded to single precision, which
  // differs from the double 1.00004.
  EXPECT_EQ(near->matrix()[0], 1.00004F);
}

TEST(RotationLiteral, ReadsObjectAndArrayForms) {
  // The array form is positional, encoding first and values second, and its length must be two.
  // The object form needs both keys and refuses others. Shape and type errors come from reading;
  // the last row reads well and is then refused by the same count check as in the validation
  // table.
  const struct {
    const char* json;
    std::string outcome;
  } cases[] = {
      {R"({"encoding":"quat_xyzw","value":[0,0,0,1]})", "valid"},
      {R"({"encoding":{"euler_xyz":null},"value":[0,0,0]})", "valid"},
      {R"(["rot6d",[1,0,0,0,1,0]])", "valid"},
      {R"(["rot6d"])", "invalid length 1, expected struct RotationLiteralWire with 2 elements"},
      {R"([])", "invalid length 0, expected struct RotationLiteralWire with 2 elements"},
      {R"({"encoding":"rot6d","value":[1,0,0,0,1,0],"x":1})", "unknown field `x`, expected `encoding` or `value`"},
      {R"({"value":[1]})", "missing field `encoding`"},
      {R"({"encoding":"rot6d"})", "missing field `value`"},
      {R"({"encoding":"Rot6d","value":[]})",
       "unknown variant `Rot6d`, expected one of `quat_xyzw`, `quat_wxyz`, `axis_angle`, `rot6d`, "
       "`rot6d_rowmajor`, `euler_xyz`"},
      {R"({"encoding":3,"value":[]})", "invalid type: integer `3`, expected string or map"},
      {R"({"encoding":"rot6d","value":[1,"0"]})", "invalid type: string \"0\", expected f64"},
      {R"(3)", "invalid type: integer `3`, expected struct RotationLiteralWire"},
      {R"({"encoding":"quat_wxyz","value":[1,0,0]})", "post_rotate: encoding \"quat_wxyz\" needs 4 values, got 3"},
  };
  for (const auto& c : cases) {
    // The result is an optional inside an expected, so testing `lit` says just that the read
    // succeeded.
    auto lit = de_post_rotate(parse(c.json));
    EXPECT_EQ(lit ? "valid" : lit.error(), c.outcome) << c.json;
  }
  auto none = de_post_rotate(parse("null"));
  ASSERT_TRUE(none);
  // Null is a successful read that holds no literal.
  EXPECT_FALSE(none->has_value());
}

}  // namespace
