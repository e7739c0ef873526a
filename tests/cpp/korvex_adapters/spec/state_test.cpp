/*
 * Tests the state leaf of a model spec, which builds one vector from an ordered list of parts. A
 * part either reads a role from the env or is a constant made of dim and fill. Most cases go
 * through JSON and model_leaf, so they cover the reading of members, the checks on a single part
 * and the checks on the whole leaf. The last test builds a part in code to reach a value that JSON
 * cannot express.
 */
#include "korvex_adapters/spec/state.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "korvex_adapters/spec/test_documents.hpp"

namespace {

using namespace korvex_adapters::spec;
using korvex_adapters::testing::model_leaf;
using korvex_adapters::testing::outcome;

// `more` is appended right after the components value, so it must start with a comma when it is
// not empty.
tl::expected<ModelLeaf, std::string> state_of(const std::string& components, const std::string& more = "") {
  return model_leaf(R"({"type":"state","components":)" + components + more + "}");
}

// On failure this records the error and returns an empty State, so callers check the number of
// components before indexing, or use at().
State state(const std::string& components, const std::string& more = "") {
  auto leaf = state_of(components, more);
  EXPECT_TRUE(leaf) << components << ": " << (leaf ? "" : leaf.error());
  return leaf ? std::get<State>(*leaf) : State{};
}

TEST(StateLeaf, OneRoleNameIsARoledPartWithDefaults) {
  const State s = state(R"(["proprio/joint_pos"])");
  ASSERT_EQ(s.components.size(), 1u);
  // A bare string is shorthand for a part with that role and defaults elsewhere.
  EXPECT_EQ(s.components[0], ConcatPart::of_role("proprio/joint_pos"));
  EXPECT_EQ(s.dtype, "float32");
  EXPECT_EQ(s.container, StateContainer::Array);
}

TEST(StateLeaf, ConstantThenRoledPart) {
  const State s = state(R"([{"dim":2,"fill":1},"proprio/gripper"])");
  ASSERT_EQ(s.components.size(), 2u);
  EXPECT_FALSE(s.components[0].role);
  EXPECT_EQ(s.components[0].dim, 2u);
  // The integer 1 in the text is stored as a floating-point fill.
  EXPECT_EQ(s.components[0].fill, 1.0);
  EXPECT_EQ(s.components[1].role, "proprio/gripper");
}

TEST(StateLeaf, ChecksAndMessages) {
  // Some rows close the array and add further leaf members in the same string, as in
  // `["a"],"pad_to":1.5`. A part without a role that sets both dim and index gets the dim and
  // index message, so that check runs before the one on constants. On a roled, non-optional part a
  // fill of 0 or -0.0 passes like the default, while 0.5 is refused. Null is allowed for scale but
  // not for fill.
  const struct {
    std::string components;
    std::string outcome;
  } cases[] = {
      {"[]", "a state input needs at least one component"},
      {R"([{"dim":3}])", "a state input of only constant parts reads nothing from the env; give it at least one roled part"},
      {R"([{"role":null,"dim":3},"a"])", "ok"},
      {R"([{"fill":1},"a"])", "a constant (role-less) state part needs dim to size itself"},
      {R"([{"dim":3,"scale":2},"a"])",
       "a constant (role-less) state part carries only dim and fill; drop "
       "encoding/index/range/optional/post_rotate/scale/offset/frame"},
      {R"([{"dim":3,"optional":true},"a"])",
       "a constant (role-less) state part carries only dim and fill; drop "
       "encoding/index/range/optional/post_rotate/scale/offset/frame"},
      {R"([{"role":"proprio/joint_pos","dim":3,"index":1}])",
       "state part Some(\"proprio/joint_pos\") sets both dim and index; index selects one element and dim truncates "
       "to the leading N -- set one, not both"},
      {R"([{"dim":3,"index":1},"a"])",
       "state part None sets both dim and index; index selects one element and dim truncates to the leading N -- set "
       "one, not both"},
      {R"([{"role":"proprio/gripper","fill":0.5}])",
       "state part \"proprio/gripper\": fill applies only to a constant (role-less) or optional part; a roled, "
       "non-optional part takes its values from the env"},
      {R"([{"role":"proprio/gripper","fill":0.5,"optional":true}])", "ok"},
      {R"([{"role":"proprio/gripper","fill":0}])", "ok"},
      {R"([{"role":"proprio/gripper","fill":-0.0}])", "ok"},
      {R"([{"role":"proprio/eef_rot","post_rotate":{"encoding":"quat_xyzw","value":[0,0,0,1]}}])",
       "state part \"proprio/eef_rot\": post_rotate needs a rotation encoding"},
      {R"([{"role":"proprio/eef_rot","encoding":"quat_xyzw","post_rotate":{"encoding":"quat_xyzw","value":[0,0,0,1]}}])",
       "ok"},
      {R"([{"role":"proprio/eef_rot","encoding":{"base":"rot6d","from_base":"f"},"post_rotate":["quat_xyzw",[0,0,0,1]]}])",
       "state part \"proprio/eef_rot\": post_rotate cannot combine with a custom encoding; fold the rotation into the "
       "repack"},
      {R"([{"role":"r","post_rotate":{"encoding":"quat_xyzw","value":[0,0,0,1],"x":1}}])",
       "unknown field `x`, expected `encoding` or `value`"},
      {R"([{"role":"a","fill":null}])", "invalid type: null, expected f64"},
      {R"([{"role":"a","scale":null}])", "ok"},
      {R"([5])", "invalid type: integer `5`, expected a role name (string) or a state-part object"},
      {R"({})", "invalid type: map, expected a sequence"},
      {R"(["a"],"container":"tuple")", "unknown variant `tuple`, expected `array` or `list`"},
      {R"(["a"],"reshape":[-1,3,-1])", "reshape allows at most one -1 (infer) dimension"},
      {R"(["a"],"pad_to":1.5)", "must be a non-negative integer, got 1.5"},
      // A bad value is reported before the part checks of the leaf.
      {R"([],"pad_to":-1)", "must be a non-negative integer, got -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(state_of(c.components)), c.outcome) << c.components;
  // The components key is required; a leaf without it fails differently from one with an empty
  // list.
  EXPECT_EQ(outcome(model_leaf(R"({"type":"state","dtype":"float64"})")), "missing field `components`");
}

TEST(StateLeaf, PartFieldsAndKeptKeys) {
  const State s = state(R"([{"role":"proprio/eef_rot","encoding":["rot6d","mine"],"index":2,"range":[-1,1],
      "optional":true,"fill":0.25,"scale":2,"offset":-1,"frame":"world","x-source":"sim"}],"pad_to":9,
      "reshape":[3,-1],"container":{"list":null},"note":1)");
  const ConcatPart& p = s.components.at(0);
  // A list of names is read as an accept set. It keeps "mine", which is not a built-in encoding,
  // next to "rot6d" and in the written order.
  const auto& set = std::get<AcceptSet<RotationEncoding>>(*p.encoding);
  EXPECT_EQ(set.wire_names(), (std::vector<std::string>{"rot6d", "mine"}));
  EXPECT_EQ(p.index, 2u);
  EXPECT_EQ(p.range, (Range{-1, 1}));
  EXPECT_EQ(p.fill, 0.25);
  EXPECT_EQ(p.scale, 2.0);
  EXPECT_EQ(p.offset, -1.0);
  EXPECT_EQ(p.frame, "world");
  EXPECT_EQ(*p.extras.at("x-source").as_string(), "sim");
  EXPECT_EQ(s.pad_to, 9u);
  EXPECT_EQ(s.reshape, (std::vector<std::int64_t>{3, -1}));
  // The one-key map with a null value selects the same variant as the plain name would.
  EXPECT_EQ(s.container, StateContainer::List);
  EXPECT_EQ(s.extras.count("note"), 1u);
}

TEST(StatePart, ValidationOfRecordsBuiltInCode) {
  ConcatPartWire wire;
  wire.role = "a";
  wire.optional = true;
  // JSON has no NaN, so this check can be reached just by filling the record in code. The part is
  // optional because a fill on a non-optional roled part is refused for another reason.
  wire.fill = std::nan("");
  EXPECT_EQ(ConcatPart::try_from(wire).error(), "state part Some(\"a\") fill must be finite");
  wire.fill = 1;
  // The same record passes once the fill is finite, which shows that the NaN alone caused the
  // refusal.
  EXPECT_TRUE(ConcatPart::try_from(wire));
}

}  // namespace
