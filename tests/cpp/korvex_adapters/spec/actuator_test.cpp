/*
 * Reads single actuators from JSON and checks the field values, the refusal messages and where an
 * error is said to lie. The text is read as if it stood at action.components[0], so error paths
 * begin with that prefix. Known fields are strictly typed and may appear once, while unknown keys
 * are kept as extras.
 */
#include "korvex_adapters/spec/actuator.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace korvex_adapters::spec;
using korvex_adapters::NodePath;

// Text after the actuator is not checked here, since finish is not called.
tl::expected<Actuator, ReadError> read(const std::string& json) {
  korvex_base::json::Reader r(json);
  return read_actuator(r, NodePath::root().push_key("action").push_key("components").push_index(0));
}

std::string failure(const std::string& json) {
  auto a = read(json);
  if (a) return "accepted";
  return a.error().error.message;
}

// The largest dim is 16777216, which is 2^24; one more is refused, and 0 is allowed. A dim must be
// written as a plain integer, so 2.0 and -0 fail although their values are whole. Null is accepted
// for optional fields such as scale, but not for fill or binary. A repeated key is refused even
// when its first value was null.
TEST(Actuator, FieldMessages) {
  // An actuator takes one encoding, not a preference list, and an unknown name is an error. A
  // custom encoding needs a base and at least one of from_base or to_base.
  const struct {
    std::string json;
    std::string message;
  } cases[] = {
      {R"({"dim":16777216})", "accepted"},
      {R"({"dim":0})", "accepted"},
      {R"({"dim":16777217})", "must be a non-negative integer no larger than 16777216, got 16777217"},
      {R"({"dim":2.0})", "must be a non-negative integer, got 2"},
      {R"({"dim":-0})", "must be a non-negative integer, got -0"},
      {R"({"dim":-1})", "must be a non-negative integer, got -1"},
      {R"({"dim":"3"})", "invalid type: string \"3\", expected a non-negative integer"},
      {R"({"role":"a","range":null,"encoding":null,"scale":null,"threshold":null,"frame":null,"reference":null})",
       "missing field `dim`"},
      {R"({"dim":1,"fill":null})", "invalid type: null, expected f64"},
      {R"({"dim":1,"fill":"0"})", "invalid type: string \"0\", expected f64"},
      {R"({"dim":1,"role":5})", "invalid type: integer `5`, expected a string"},
      {R"({"dim":1,"binary":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"dim":1,"binary":null})", "invalid type: null, expected a boolean"},
      {R"({"dim":1,"scale":"2"})", "invalid type: string \"2\", expected a number"},
      {R"({"dim":1,"range":[2,1]})", "range [min, max] must have min <= max, got [2, 1]"},
      {R"({"dim":1,"range":{}})", "invalid type: map, expected a range, a pair of numbers [min, max]"},
      {R"({"dim":1,"dim":1})", "duplicate field `dim`"},
      {R"({"dim":1,"role":null,"role":"a"})", "duplicate field `role`"},
      {R"({"dim":1,"encoding":["quat_xyzw"]})", "invalid type: sequence, expected enum RotationEncoding"},
      {R"({"dim":1,"encoding":"QUAT_XYZW"})",
       "unknown variant `QUAT_XYZW`, expected one of `quat_xyzw`, `quat_wxyz`, `axis_angle`, `rot6d`, "
       "`rot6d_rowmajor`, `euler_xyz`"},
      {R"({"dim":1,"encoding":{"base":"rot6d"}})",
       "custom encoding \"custom\" needs at least one of from_base (observation side) or to_base (action side)"},
      {R"({"dim":1,"encoding":{"to_base":"t"}})", "missing field `base`"},
      {R"({"dim":1,"encoding":{"base":"rot6d","to_base":"t","x":1}})",
       "unknown field `x`, expected one of `base`, `name`, `from_base`, `to_base`"},
      {R"({"dim":1,"encoding":{"base":"rot6d","to_base":"t","to_base":"u"}})", "duplicate field `to_base`"},
      {R"([1])", "invalid type: sequence, expected struct Actuator"},
      {R"("x")", "invalid type: string \"x\", expected struct Actuator"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.json), c.message) << c.json;
}

TEST(Actuator, ReadsEveryFieldAndKeepsUnknownKeys) {
  auto a = read(R"({"x-note":{"b":1,"b":2},"role":"action/eef_rot","dim":4,"encoding":"quat_wxyz",
      "range":[-1,1],"binary":true,"scale":2,"invert":true,"threshold":0.5,"clip":true,"fill":3,
      "optional":true,"frame":"base","reference":"current","a":[1],"x-note":"last"})");
  ASSERT_TRUE(a) << to_string(a.error());
  EXPECT_EQ(a->role, "action/eef_rot");
  EXPECT_EQ(a->dim, 4u);
  EXPECT_EQ(std::get<RotationEncoding>(*a->encoding), RotationEncoding::QuatWxyz);
  EXPECT_EQ(a->range, (Range{-1, 1}));
  EXPECT_TRUE(a->binary);
  EXPECT_EQ(a->scale, 2.0);
  EXPECT_TRUE(a->invert);
  EXPECT_EQ(a->threshold, 0.5);
  EXPECT_TRUE(a->clip);
  EXPECT_EQ(a->fill, 3.0);
  EXPECT_TRUE(a->optional);
  EXPECT_EQ(a->frame, "base");
  EXPECT_EQ(a->reference, "current");
  // Three extra pairs leave two entries: x-note appears twice, and the later text replaces the
  // earlier object. Entries are ordered by key, so "a" comes first although x-note was written
  // before it.
  ASSERT_EQ(a->extras.size(), 2u);
  EXPECT_EQ(a->extras.begin()->first, "a");
  EXPECT_EQ(*a->extras.at("x-note").as_string(), "last");

  const Actuator copy = *a;  // deep: extras and texts included
  EXPECT_EQ(copy, *a);
}

// Null gives the same result as leaving the key out, so these optionals stay empty and the fields
// not mentioned keep their defaults.
TEST(Actuator, NullMeansAbsentForOptionalFields) {
  auto a = read(R"({"dim":3,"role":null,"encoding":null,"range":null,"scale":null})");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->role);
  EXPECT_FALSE(a->encoding);
  EXPECT_FALSE(a->range);
  EXPECT_FALSE(a->scale);
  EXPECT_EQ(a->fill, 0.0);
  EXPECT_FALSE(a->binary);
}

TEST(Actuator, ErrorsNameTheActuatorOrTheFieldWithTheirPosition) {
  auto missing = read("{\n  \"role\": \"a\"\n}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "missing field `dim` at line 3 column 1");
  EXPECT_EQ(to_string(missing.error().path), "action.components[0]");

  auto bad_dim = read(R"({"dim": 2.0})");
  ASSERT_FALSE(bad_dim);
  EXPECT_EQ(to_string(bad_dim.error()), "must be a non-negative integer, got 2 at line 1 column 11");
  EXPECT_EQ(to_string(bad_dim.error().path), "action.components[0].dim");

  auto dup = read(R"({"dim":1,"dim":2})");
  ASSERT_FALSE(dup);
  // Column 15 is the colon after the second dim, so the repeat is reported ahead of its value.
  EXPECT_EQ(to_string(dup.error()), "duplicate field `dim` at line 1 column 15");
  EXPECT_EQ(to_string(dup.error().path), "action.components[0]");
}

}  // namespace
