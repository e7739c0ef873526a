/*
 * Checks that a rotation encoding converts to its name and back without loss, and that its width
 * gives the number of values it takes.
 */
#include "korvex_adapters/spec/rotation_encoding.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvex_adapters::spec;

TEST(RotationEncoding, NamesAndWidthsInVocabularyOrder) {
  const struct {
    RotationEncoding e;
    const char* name;
    std::size_t width;
  } cases[] = {
      {RotationEncoding::QuatXyzw, "quat_xyzw", 4},   {RotationEncoding::QuatWxyz, "quat_wxyz", 4},
      {RotationEncoding::AxisAngle, "axis_angle", 3}, {RotationEncoding::Rot6d, "rot6d", 6},
      {RotationEncoding::Rot6dRowmajor, "rot6d_rowmajor", 6}, {RotationEncoding::EulerXyz, "euler_xyz", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire_name(c.e), c.name);
    EXPECT_EQ(width(c.e), c.width);
    EXPECT_EQ(rotation_encoding_from_wire(c.name), c.e);
  }
  // Lookup is exact: it neither folds case nor trims spaces, and an unknown name gives an empty
  // optional.
  for (const char* bad : {"QUAT_XYZW", " rot6d", "rot6d ", "quaternion", ""})
    EXPECT_EQ(rotation_encoding_from_wire(bad), std::nullopt) << bad;
}

}  // namespace
