/*
 * Checks that a custom encoding object gives the same result through two readers, one taking an
 * already parsed value and one pulling from a text reader. A table sends each text through both
 * and compares the records or the messages. The other tests cover the default name and how the
 * text reader handles repeated and unknown keys.
 */
#include "korvex_adapters/spec/custom_encoding.hpp"

#include <gtest/gtest.h>

#include "korvex_adapters/spec/test_json.hpp"

namespace {

using namespace korvex_adapters::spec;
using korvex_adapters::testing::parse;

struct Case {
  const char* json;
  const char* message;  // empty: accepted
};

// Merged-key objects (a model state part) and objects read from the text (an
// actuator) give the same records and messages.
TEST(CustomEncoding, ReadsAndValidatesBothWays) {
  // A null from_base or to_base counts as absent, so rot6d with only a null to_base fails just as
  // if the key were left out. A null name is a type error instead of falling back to the default.
  const Case cases[] = {
      {R"({"base":"rot6d","to_base":"m.to"})", ""},
      {R"({"base":"quat_wxyz","name":"mine","from_base":"m.f","to_base":null})", ""},
      {R"({"base":"rot6d"})",
       "custom encoding \"custom\" needs at least one of from_base (observation side) or to_base (action side)"},
      {R"({"base":"rot6d","name":"my \"q\"","to_base":null})",
       "custom encoding \"my \\\"q\\\"\" needs at least one of from_base (observation side) or to_base (action side)"},
      {R"({"to_base":"m.to"})", "missing field `base`"},
      {R"({"base":"rot6d","to_base":"m.to","extra":1})",
       "unknown field `extra`, expected one of `base`, `name`, `from_base`, `to_base`"},
      {R"({"base":"ROT6D","to_base":"m.to"})",
       "unknown variant `ROT6D`, expected one of `quat_xyzw`, `quat_wxyz`, `axis_angle`, `rot6d`, "
       "`rot6d_rowmajor`, `euler_xyz`"},
      {R"({"base":"rot6d","name":null,"to_base":"m.to"})", "invalid type: null, expected a string"},
      {R"({"base":"rot6d","to_base":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto merged = de_custom_encoding(parse(c.json));
    korvex_base::json::Reader reader(c.json);
    auto streamed = read_custom_encoding(reader);
    // An empty message selects the success branch. The ASSERT checks come before the dereferences
    // because reading a value or an error that is not held is undefined.
    if (*c.message == '\0') {
      ASSERT_TRUE(merged) << c.json << ": " << merged.error();
      ASSERT_TRUE(streamed) << c.json;
      EXPECT_EQ(*merged, *streamed);
    } else {
      ASSERT_FALSE(merged) << c.json;
      EXPECT_EQ(merged.error(), c.message);
      ASSERT_FALSE(streamed) << c.json;
      EXPECT_EQ(streamed.error().message, c.message);
    }
  }
}

TEST(CustomEncoding, DefaultsNameAndKeepsTexts) {
  auto e = de_custom_encoding(parse(R"({"base":"axis_angle","from_base":"pkg.mod:fn"})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->base, RotationEncoding::AxisAngle);
  EXPECT_EQ(e->name, "custom");
  EXPECT_EQ(default_name(), "custom");
  EXPECT_EQ(e->from_base, "pkg.mod:fn");
  EXPECT_FALSE(e->to_base);
}

TEST(CustomEncoding, TextReaderRefusesRepeatedKeysAndUnknownKeysWhenMet) {
  // Column 23 is the colon right after the second "base", so the reported place is the repeat and
  // not the first key.
  korvex_base::json::Reader dup(R"({"base":"rot6d","base":"rot6d","to_base":"t"})");
  auto d = read_custom_encoding(dup);
  ASSERT_FALSE(d);
  EXPECT_EQ(to_string(d.error()), "duplicate field `base` at line 1 column 23");

  // The unknown key comes first in the text, so it is the failure reported.
  korvex_base::json::Reader unknown(R"({"zz":1,"base":"rot6d","base":"x"})");
  auto u = read_custom_encoding(unknown);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message, "unknown field `zz`, expected one of `base`, `name`, `from_base`, `to_base`");
}

}  // namespace
