/*
 * Reads action layouts from JSON and checks which are accepted, and with what message, path and
 * text position the others are refused. The rules that span a whole layout sit in
 * Action::try_from, which one test calls directly on a wire form.
 */
#include "korvex_adapters/spec/action.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace korvex_adapters::spec;
using korvex_adapters::NodePath;

// The text must end after the layout, so finish is called once the read has succeeded; its error
// is given the root path. A read error is returned first and unchanged.
tl::expected<Action, ReadError> read(const std::string& json) {
  korvex_base::json::Reader r(json);
  auto a = read_action(r, NodePath::root().push_key("output"));
  if (a) {
    if (auto end = r.finish(); !end) return tl::unexpected(ReadError{end.error(), NodePath::root()});
  }
  return a;
}

std::string outcome(const std::string& json) {
  auto a = read(json);
  return a ? "valid" : a.error().error.message;
}

// One message covers the different misuses of an actuator without a role, so it lists the refused
// fields together.
constexpr const char* kOpaque =
    "a role-less (opaque) actuator carries only dim and fill; drop "
    "encoding/range/scale/invert/threshold/binary/clip/optional/frame/reference (an opaque actuator is already "
    "always filled)";

// Zero is the default fill, so -0.0 on a roled actuator passes as not given, while 0.5 needs
// optional. The duplicate check applies to roles: two actuators without a role may stand side by
// side. An extra key such as x-note does not break the rule for opaque actuators.
TEST(Action, ValidationChecksActuatorsInOrder) {
  const struct {
    std::string components;
    std::string outcome;
  } cases[] = {
      {R"([{"dim":2,"fill":0.5}])", "valid"},
      {R"([{"dim":2,"fill":0.5,"optional":true}])", kOpaque},
      {R"([{"dim":2,"encoding":"rot6d"}])", kOpaque},
      {R"([{"dim":2,"invert":true}])", kOpaque},
      {R"([{"dim":2,"reference":"x"}])", kOpaque},
      {R"([{"dim":2,"x-note":1}])", "valid"},
      {R"([{"role":"a","dim":2,"fill":0.5}])",
       "actuator \"a\": fill applies only to a role-less (opaque) or optional actuator; a roled, non-optional "
       "actuator takes its values from the model"},
      {R"([{"role":"a","dim":2,"fill":0.5,"optional":true}])", "valid"},
      {R"([{"role":"a","dim":2,"fill":-0}])", "valid"},
      {R"([{"role":"a","dim":2,"fill":-0.0}])", "valid"},
      {R"([{"role":"action/gripper","dim":1},{"role":"action/gripper","dim":1}])",
       "an action layout declares role \"action/gripper\" more than once"},
      {R"([{"dim":1},{"dim":1}])", "valid"},
      // The second actuator has two faults: the first in check order wins.
      {R"([{"role":"a","dim":1},{"role":"a","dim":1,"fill":2}])",
       "an action layout declares role \"a\" more than once"},
      // A fault in the first actuator is reported before later ones.
      {R"([{"dim":1,"binary":true},{"role":"b","dim":1,"fill":1}])", kOpaque},
      {R"([])", "valid"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(R"({"components":)" + c.components + "}"), c.outcome) << c.components;
}

// JSON has no literal for infinity or NaN, so the wire form is built by hand. A missing role
// prints as None and a given one as Some with its inner quotes escaped.
TEST(Action, NonFiniteFillIsRefusedWithTheOptionalRole) {
  Actuator roleless;
  roleless.dim = 1;
  roleless.fill = std::numeric_limits<double>::infinity();
  auto a = Action::try_from(ActionWire{{roleless}, std::nullopt});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "actuator None fill must be finite");

  Actuator roled;
  roled.role = "x/\"q\"";
  roled.fill = std::nan("");
  auto b = Action::try_from(ActionWire{{roled}, std::nullopt});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "actuator Some(\"x/\\\"q\\\"\") fill must be finite");
}

// A layout is an object or an array of exactly two elements, components then clip. A null clip
// means none, but the array form must still spell it out. Unlike an actuator, the layout refuses
// unknown keys.
TEST(Action, LayoutForms) {
  const struct {
    std::string json;
    std::string outcome;
  } cases[] = {
      {R"({"components":[{"dim":1}],"clip":[-1,1]})", "valid"},
      {R"({"clip":null,"components":[]})", "valid"},
      {R"({"components":[],"clip":[1,-1]})", "range [min, max] must have min <= max, got [1, -1]"},
      {R"({"components":[],"extra":1})", "unknown field `extra`, expected `components` or `clip`"},
      {R"({"components":[],"components":[]})", "duplicate field `components`"},
      {R"({"clip":[0,1]})", "missing field `components`"},
      {R"({"components":{}})", "invalid type: map, expected a sequence"},
      {R"([[{"dim":1}], null])", "valid"},
      {R"([[], [0, 1]])", "valid"},
      {R"([])", "invalid length 0, expected struct ActionWire with 2 elements"},
      {R"([[]])", "invalid length 1, expected struct ActionWire with 2 elements"},
      {R"([[], null, 3])", "trailing characters"},
      {R"("x")", "invalid type: string \"x\", expected struct ActionWire"},
      {R"(null)", "invalid type: null, expected struct ActionWire"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.json), c.outcome) << c.json;
}

TEST(Action, ErrorsCarryPathsAndPositions) {
  auto bad_field = read(R"({"components":[{"dim":1},{"dim":1.5}]})");
  ASSERT_FALSE(bad_field);
  EXPECT_EQ(to_string(bad_field.error().path), "output.components[1].dim");
  // Column 35 is the last character of 1.5, counted from 1.
  EXPECT_EQ(to_string(bad_field.error()), "must be a non-negative integer, got 1.5 at line 1 column 35");

  // A validation failure is reported at the layout itself.
  auto invalid = read("{\"components\":[{\"role\":\"a\",\"dim\":1},\n{\"role\":\"a\",\"dim\":1}]}");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(to_string(invalid.error().path), "output");
  // The check runs once the whole layout has been read, so the position is the closing brace, the
  // 22nd character of the second line, and not the repeated role.
  EXPECT_EQ(to_string(invalid.error()), "an action layout declares role \"a\" more than once at line 2 column 22");

  auto array_form = read(R"([[{"dim":-1}], null])");
  ASSERT_FALSE(array_form);
  // In the array form the path uses the index 0 where the object form has components.
  EXPECT_EQ(to_string(array_form.error().path), "output[0][0].dim");
}

TEST(Action, KeepsComponentsInDocumentOrder) {
  auto a = read(R"({"clip":[-2,2],"components":[{"role":"b","dim":1},{"dim":2,"fill":7},{"role":"a","dim":3}]})");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->components.size(), 3u);
  EXPECT_EQ(a->components[0].role, "b");
  EXPECT_EQ(a->components[1].fill, 7.0);
  EXPECT_EQ(a->components[2].dim, 3u);
  EXPECT_EQ(a->clip, (Range{-2, 2}));
}

}  // namespace
