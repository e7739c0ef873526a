/*
 * Plans small state layouts, given as JSON, against one fixed map of env state features and
 * compares the outcome as text. The leaf reader turns the JSON into a spec state, plan_state binds
 * its components to features, and an adapter holding just that plan renders the describe line; a
 * refusal yields its error text instead. Two tests look at the plan itself, and one of them also
 * runs it on observations.
 */
#include "korvex_adapters/resolver/state_planning.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "korvex_adapters/apply/state.hpp"
#include "korvex_adapters/describe.hpp"
#include "korvex_adapters/spec/test_documents.hpp"
#include "korvex_adapters/spec/test_json.hpp"

namespace {

using namespace korvex_adapters;
using namespace korvex_adapters::resolver;
using korvex_adapters::testing::model_leaf;

// A layout that fails to read marks the test as failed but does not stop it: an empty state is
// returned, so the remaining cases of a table still run.
spec::State state(const std::string& components) {
  auto leaf = model_leaf(R"({"type":"state","components":)" + components + "}");
  EXPECT_TRUE(leaf) << components << ": " << (leaf ? "" : leaf.error());
  return leaf ? std::get<spec::State>(*leaf) : spec::State{};
}

// The encoding argument is JSON text, so a single name needs its own quotes inside the string. The
// reader must accept it, because the result is dereferenced without a check. A null pointer leaves
// the feature with no encoding at all.
StateFeature feature(std::string key, std::string role, std::uint32_t width, const char* encoding = nullptr) {
  StateFeature f;
  f.path = NodePath().push_key(std::move(key));
  f.role = std::move(role);
  f.width = width;
  if (encoding)
    f.encoding = *spec::AcceptSet<spec::RotationEncoding>::read(korvex_adapters::testing::parse(encoding));
  return f;
}

const StateFeature kJoints = feature("joints", "proprio/joint_pos", 7);
const StateFeature kQuat = feature("rot", "proprio/eef_rot", 4, R"("quat_xyzw")");
const StateFeature kOdd = feature("odd", "x/odd", 4, R"(["foo"])");
const StateFeature kWide = feature("wide", "x/wide", 4, R"("quat_xyzw")");
const StateFeature kFramed = [] {
  StateFeature f = feature("pos", "proprio/eef_pos", 3);
  f.frame = "world";
  f.range = spec::Range{-1, 1};
  return f;
}();
// Two values that start at position 7 of the longer vector "vec", as in a split field. Bound
// whole, this gives the slice 7 to 9, with the end excluded.
const StateFeature kSplit = [] {
  StateFeature f = feature("vec", "proprio/gripper", 2);
  f.offset = 7;
  return f;
}();
const StateFeature kBadWidth = feature("bw", "x/bw", 3, R"("quat_xyzw")");

// Maps a role to a pointer, so the features must outlive the map; as constants with static storage
// they do. Each key repeats the role of the feature it points to.
const StateMap kStates{{"proprio/joint_pos", &kJoints}, {"proprio/eef_rot", &kQuat},  {"x/odd", &kOdd},
                       {"proprio/eef_pos", &kFramed},   {"proprio/gripper", &kSplit}, {"x/bw", &kBadWidth},
                       {"x/wide", &kWide}};

// The offers as the missing-role error lists them: sorted by name, not in the order written in the
// map. A role added to the map must be added here in its sorted place.
const std::string kRoles =
    "[\"proprio/eef_pos\", \"proprio/eef_rot\", \"proprio/gripper\", \"proprio/joint_pos\", \"x/bw\", \"x/odd\", "
    "\"x/wide\"]";

// The state line of the describe text, or the error.
std::string planned(const std::string& components, const UnknownRoles& unknown = {}) {
  std::vector<Advisory> notes;
  auto plan = plan_state(state(components), NodePath().push_key("s"), kStates, unknown, notes);
  if (!plan) return plan.error();
  ResolvedAdapter adapter({*plan}, {}, {}, {}, {});
  std::string text = adapter.describe();
  // Skips the heading line: the search finds the line break before the two-space indent, and
  // adding 3 steps over these three characters. The next cut ends the text at the following line
  // break.
  text = text.substr(text.find("\n  ") + 3);
  text = text.substr(0, text.find('\n'));
  text += " width=" + (plan->width ? std::to_string(*plan->width) : std::string("none"));
  // Advisories do not make the plan fail. They are joined to the line so that a case without any
  // also proves that none was raised.
  for (const auto& n : notes) text += " | " + n.message;
  return text;
}

TEST(StatePlanning, PiecesAndErrorsInDeclarationOrder) {
  // Widths add up over the parts: 7 joints, a constant of 2 and a position of 3 give 12. An absent
  // optional role is sized by its dim, by an index (one value) or by a recognized encoding:
  // ["foo","rot6d"] passes over foo and gives 6, so 7 + 6 = 13. With foo alone there is no size,
  // and planning fails.
  const struct Case {
    std::string name;
    std::string components;
    // The fill of an absent role goes through scale and offset first, so 1 * 2 + 0.5 shows as 2.5.
    // An index must be below the source width (6 is the last for 7 joints), while dim may equal
    // it. A custom encoding with from_base keeps the width of its base, 4 for a quaternion, so dim
    // 3 or index 0 is refused.
    std::string expected;
  } cases[] = {
      {"whole leaf, constant, roled", R"(["proprio/joint_pos",{"dim":2,"fill":0.5},"proprio/eef_pos"])",
       "\"s\" <- concat(joints, const(2)=0.5, pos@world) width=12"},
      {"absent optional with dim is filled through the affine",
       R"(["proprio/joint_pos",{"role":"x/none","optional":true,"dim":3,"fill":1,"scale":2,"offset":0.5}])",
       "\"s\" <- concat(joints, fill(3)=2.5) width=10"},
      {"absent optional with index is one wide", R"(["proprio/joint_pos",{"role":"x/none","optional":true,"index":4}])",
       "\"s\" <- concat(joints, zeros(1)) width=8"},
      {"absent optional sized by its encoding", R"(["proprio/joint_pos",{"role":"x/none","optional":true,"encoding":["foo","rot6d"]}])",
       "\"s\" <- concat(joints, zeros(6)) width=13"},
      {"absent optional with nothing to size it", R"(["proprio/joint_pos",{"role":"x/none","optional":true,"encoding":"foo"}])",
       "model input \"s\": optional state role \"x/none\" needs dim, index, or encoding to size its zero fill"},
      {"missing required role", R"(["proprio/joint_pos","x/none"])",
       "model input \"s\" needs state role \"x/none\" but the env offers " + kRoles},
      {"conversion", R"([{"role":"proprio/eef_rot","encoding":"rot6d"}])",
       "\"s\" <- concat(rot (quat_xyzw->rot6d)) width=6"},
      {"accepted encoding needs no conversion", R"([{"role":"proprio/eef_rot","encoding":["quat_wxyz","quat_xyzw"]}])",
       "\"s\" <- concat(rot) width=4"},
      {"model side without encoding", R"(["proprio/eef_rot"])",
       "state role \"proprio/eef_rot\": cannot convert encoding \"quat_xyzw\" to None; both sides must declare a "
       "rotation encoding"},
      {"env side without encoding", R"([{"role":"proprio/joint_pos","encoding":["quat_xyzw","rot6d"]}])",
       "state role \"proprio/joint_pos\": cannot convert encoding None to [\"quat_xyzw\", \"rot6d\"]; both sides must "
       "declare a rotation encoding"},
      {"env encodings all unknown", R"([{"role":"x/odd","encoding":"rot6d"}])",
       "state role \"x/odd\": env declares only unrecognized rotation encoding(s) [\"foo\"]; upgrade the runtime to "
       "one that recognizes them"},
      {"model encodings all unknown", R"([{"role":"proprio/eef_rot","encoding":["bar","baz"]}])",
       "state role \"proprio/eef_rot\": model declares only unrecognized rotation encoding(s) [\"bar\", \"baz\"]; "
       "upgrade the runtime to one that recognizes them"},
      {"converted feature of the wrong width", R"([{"role":"x/bw","encoding":"rot6d"}])",
       "state role \"x/bw\": env feature \"bw\" declares 3 dims but encoding \"quat_xyzw\" has 4"},
      {"split field slice", R"(["proprio/gripper"])", "\"s\" <- concat(vec[7:9]) width=2"},
      {"index past the width", R"([{"role":"proprio/joint_pos","index":7}])",
       "state role \"proprio/joint_pos\": index 7 is out of range for the width-7 source feature \"joints\""},
      {"last index", R"([{"role":"proprio/joint_pos","index":6}])", "\"s\" <- concat(joints[6]) width=1"},
      {"dim past the width", R"([{"role":"proprio/joint_pos","dim":8}])",
       "state role \"proprio/joint_pos\": requested 8 dims but the source feature \"joints\" has width 7"},
      {"full dim", R"([{"role":"proprio/joint_pos","dim":7}])", "\"s\" <- concat(joints[:7]) width=7"},
      {"custom encoding keeps its base", R"([{"role":"proprio/eef_rot","dim":4,"encoding":{"base":"quat_xyzw","from_base":"m:f"}}])",
       "\"s\" <- concat(rot[:4]) width=4"},
      {"custom encoding with another dim", R"([{"role":"proprio/eef_rot","dim":3,"encoding":{"base":"quat_xyzw","from_base":"m:f"}}])",
       "state role \"proprio/eef_rot\": a custom encoding keeps its base width; drop index and set dim to 4 or omit it"},
      {"custom encoding with an index", R"([{"role":"proprio/eef_rot","index":0,"encoding":{"base":"quat_xyzw","from_base":"m:f"}}])",
       "state role \"proprio/eef_rot\": a custom encoding keeps its base width; drop index and set dim to 4 or omit it"},
      {"custom encoding without from_base", R"([{"role":"proprio/eef_rot","dim":3,"encoding":{"base":"quat_xyzw","to_base":"m:g"}}])",
       "state role \"proprio/eef_rot\": an observation custom encoding needs from_base"},
      {"optional custom encoding", R"([{"role":"x/none","optional":true,"encoding":{"base":"quat_xyzw","from_base":"m:f"}}])",
       "state role \"x/none\": a custom encoding cannot be optional (its host-side repack has no zero form)"},
      {"frame disagreement", R"([{"role":"proprio/eef_pos","frame":"robot_base"}])",
       "role \"proprio/eef_pos\": the model expects frame \"robot_base\" but the env declares \"world\""},
      {"model-only frame is noted", R"([{"role":"proprio/joint_pos","frame":"robot_base"}])",
       "\"s\" <- concat(joints@robot_base) width=7 | role \"proprio/joint_pos\": the model declares frame "
       "\"robot_base\" but the env declares none, so the frame it was trained against cannot be verified -- declare "
       "it on the env to silence this"},
      {"ranges and affine", R"([{"role":"proprio/eef_pos","range":[0,1],"scale":2,"offset":0.5}])",
       "\"s\" <- concat(pos (range (-1.0, 1.0)->(0.0, 1.0)) (*2.0 +0.5)@world) width=3"},
      {"negative offset alone", R"([{"role":"proprio/eef_pos","offset":-1}])", "\"s\" <- concat(pos (-1.0)@world) width=3"},
      {"negative zero offset keeps its sign", R"([{"role":"proprio/eef_pos","offset":-0.0}])",
       "\"s\" <- concat(pos (-0.0)@world) width=3"},
      {"the first faulty part is reported", R"(["x/none",{"role":"proprio/joint_pos","dim":8}])",
       "model input \"s\" needs state role \"x/none\" but the env offers " + kRoles},
  };
  // Errors follow declaration order: in the last case x/none is reported although the second part
  // asks for 8 of 7 joints.
  for (const Case& c : cases) EXPECT_EQ(planned(c.components), c.expected) << c.name;
}

// Planning succeeds even with a dtype it cannot hold and leaves the error to apply_state. An
// omitted dtype gives Float32, and names match by case, so "Float32" is refused where "float64" is
// accepted.
TEST(StatePlanning, ThePlanHoldsTheDtypeTheLeafNamedAndAMisspeltOneFailsEveryFrame) {
  using korvex_spaces::DType;
  const struct Case {
    std::string dtype;  // the leaf's field; empty: not given
    std::optional<DType> held;
    std::string failure;  // every frame's, when no dtype is held
  } cases[] = {
      {"", DType::Float32, ""},
      {R"(,"dtype":"float64")", DType::Float64, ""},
      {R"(,"dtype":"int16")", DType::Int16, ""},
      {R"(,"dtype":"float")", std::nullopt, "unsupported state dtype \"float\""},
      {R"(,"dtype":"Float32")", std::nullopt, "unsupported state dtype \"Float32\""},
  };
  apply::ValueList joints;
  for (int i = 0; i < 7; ++i) joints.push_back(apply::Value::number(i));
  apply::ObsMap obs;
  obs.emplace("joints", apply::Value::list(std::move(joints)));
  for (const Case& c : cases) {
    auto leaf = model_leaf(R"({"type":"state","components":["proprio/joint_pos"])" + c.dtype + "}");
    ASSERT_TRUE(leaf) << c.dtype << ": " << leaf.error();
    std::vector<Advisory> notes;
    auto plan = plan_state(std::get<spec::State>(*leaf), NodePath().push_key("s"), kStates, {}, notes);
    ASSERT_TRUE(plan) << c.dtype << ": " << plan.error();
    if (c.held) {
      EXPECT_EQ(plan->dtype, *c.held) << c.dtype;
      EXPECT_FALSE(plan->dtype_failure) << c.dtype;
    }
    // A second frame shows that the failure is not used up by the first call and that the plan can
    // be applied again.
    for (int frame = 0; frame < 2; ++frame) {
      auto out = apply::apply_state(*plan, obs);
      if (c.held) {
        ASSERT_TRUE(out) << c.dtype << ": " << out.error();
        EXPECT_EQ(out->as_tensor()->dtype(), *c.held) << c.dtype;
      } else {
        ASSERT_FALSE(out) << c.dtype;
        EXPECT_EQ(out.error(), c.failure) << c.dtype;
      }
    }
  }
}

// The component is optional and has a dim, so a role that was merely absent would be zero-filled.
// An unrecognized kind must be an error instead, or the model would get zeros for data the env
// does offer.
TEST(StatePlanning, RoleHeldByAnUnknownEnvKindIsReported) {
  EXPECT_EQ(planned(R"([{"role":"x/scan","optional":true,"dim":1}])", {{"x/scan", "lidar"}}),
            "model input \"s\" needs role \"x/scan\" but the env declares it as unrecognized observation kind "
            "\"lidar\"; upgrade the runtime");
}

TEST(StatePlanning, PieceRecordsTheBinding) {
  std::vector<Advisory> notes;
  auto plan = plan_state(state(R"(["proprio/gripper",{"role":"x/none","optional":true,"dim":2}])"), NodePath(),
                         kStates, {}, notes);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->pieces.size(), 2u);
  const StatePiece& bound = plan->pieces[0];
  EXPECT_EQ(to_string(bound.source), "vec");
  EXPECT_EQ(bound.slice->start, 7u);
  EXPECT_EQ(bound.slice->width, 2u);
  EXPECT_EQ(bound.expect, 2u);
  EXPECT_FALSE(bound.absent);
  // An optional role with no explicit fill is filled with 0, and it has no source, so its path
  // stays the root.
  const StatePiece& fill = plan->pieces[1];
  EXPECT_TRUE(fill.absent);
  EXPECT_EQ(fill.fill, 0.0);
  EXPECT_TRUE(fill.source.is_root());
  EXPECT_EQ(plan->width, 4u);
}

}  // namespace
