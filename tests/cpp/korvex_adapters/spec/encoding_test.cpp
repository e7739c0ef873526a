/*
 * Checks the forms in which a rotation encoding may be written, which differ by place. An actuator
 * takes one name, null or a custom object; a state part also takes a list of names; the plain form
 * takes a name or a one-key map. Each test turns the result into text or looks into the variant it
 * holds.
 */
#include "korvex_adapters/spec/encoding.hpp"

#include <gtest/gtest.h>

#include "korvex_adapters/spec/test_json.hpp"

namespace {

using namespace korvex_adapters::spec;
using korvex_adapters::testing::parse;

constexpr const char* kUnknownQuat =
    "unknown variant `QUAT_XYZW`, expected one of `quat_xyzw`, `quat_wxyz`, `axis_angle`, `rot6d`, "
    "`rot6d_rowmajor`, `euler_xyz`";

// Flattens three layers into one text: the error, then the optional, which is empty for null, then
// the variant of a known name or a custom object. In &**e the first star opens the expected and
// the second the optional.
std::string actuator_encoding(const char* json) {
  korvex_base::json::Reader r(json);
  auto e = read_actuator_encoding(r);
  if (!e) return e.error().message;
  if (!*e) return "none";
  if (const auto* name = std::get_if<RotationEncoding>(&**e)) return std::string(wire_name(*name));
  return "custom " + std::get<CustomEncoding>(**e).name;
}

TEST(Encoding, ActuatorFormsAreANameOrACustomObject) {
  const struct {
    const char* json;
    std::string result;
  } cases[] = {
      {R"("quat_xyzw")", "quat_xyzw"},
      {"null", "none"},
      {R"({"base":"rot6d","name":"r","to_base":"t"})", "custom r"},
      {R"("QUAT_XYZW")", kUnknownQuat},
      {R"(["quat_xyzw"])", "invalid type: sequence, expected enum RotationEncoding"},
      {"3", "invalid type: integer `3`, expected an encoding name, a list of encoding names, or a custom-encoding "
            "object"},
      {"true", "invalid type: boolean `true`, expected an encoding name, a list of encoding names, or a "
               "custom-encoding object"},
  };
  for (const auto& c : cases) EXPECT_EQ(actuator_encoding(c.json), c.result) << c.json;
}

TEST(Encoding, StatePartFormsIncludeAcceptSets) {
  // A single name and a list both become an accept set. An unknown name is kept as written here,
  // whereas the actuator form refuses the same text at once.
  auto one = de_state_encoding(parse(R"(["quat_xyzw"])"));
  ASSERT_TRUE(one);
  EXPECT_EQ(std::get<AcceptSet<RotationEncoding>>(*one).wire_names(), std::vector<std::string>{"quat_xyzw"});
  auto unknown = de_state_encoding(parse(R"("QUAT_XYZW")"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(std::get<AcceptSet<RotationEncoding>>(*unknown).wire_names(), std::vector<std::string>{"QUAT_XYZW"});
  auto custom = de_state_encoding(parse(R"({"base":"rot6d","from_base":"f"})"));
  ASSERT_TRUE(custom);
  EXPECT_EQ(std::get<CustomEncoding>(*custom).base, RotationEncoding::Rot6d);
  auto number = de_state_encoding(parse("3"));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error(),
            "invalid type: integer `3`, expected an encoding name, a list of encoding names, or a custom-encoding "
            "object");
}

// The map form must hold exactly one key, and its value must be null. So {"euler_xyz":null} reads
// like the bare name, a value of 1 is refused, and an empty map fails for lack of a key.
TEST(Encoding, SingleNameFormsAcceptAOneKeyMapToNull) {
  const struct {
    const char* json;
    std::string result;
  } cases[] = {
      {R"("euler_xyz")", "euler_xyz"},
      {R"({"euler_xyz":null})", "euler_xyz"},
      {R"("QUAT_XYZW")", kUnknownQuat},
      {R"({"QUAT_XYZW":null})", kUnknownQuat},
      {R"({"euler_xyz":1})", "invalid type: integer `1`, expected unit variant"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {"[]", "invalid type: sequence, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    auto e = de_rotation_encoding(parse(c.json));
    EXPECT_EQ(e ? std::string(wire_name(*e)) : e.error(), c.result) << c.json;
  }
}

}  // namespace
