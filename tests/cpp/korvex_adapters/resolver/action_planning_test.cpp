/*
 * Checks how plan_action maps the model's action vector onto the environment's actuators. The
 * planned helper parses both declarations, runs the planner and flattens the outcome into one
 * string that holds the model width, a part per action line and any advisories, or else the error
 * alone. A table compares that string for each case, and two further tests build actions directly
 * for width overflow and duplicate roles.
 */
#include "korvex_adapters/resolver/action_planning.hpp"

#include <gtest/gtest.h>

#include "korvex_adapters/describe.hpp"
#include "korvex_adapters/test_fixtures.hpp"

namespace {

using namespace korvex_adapters;
using namespace korvex_adapters::resolver;
using namespace korvex_adapters::testing;

// The action lines of the describe text (joined by " | "), or the error.
std::string planned(const std::string& model, const std::string& env, const std::string& model_clip = "",
                    const std::string& env_clip = "") {
  // plan_action takes just the two action declarations; the text entry is there to give each spec
  // an observation side.
  const spec::Action m = model_spec(R"({"type":"text","role":"x/t"})", model, model_clip).output;
  const spec::Action e = env_tags(R"({"type":"text","role":"x/t"})", env, env_clip).action;
  std::vector<Advisory> notes;
  auto plan = plan_action(m, e, notes);
  if (!plan) return plan.error();
  // An adapter holding nothing but the action plan is enough to use describe for rendering the
  // segments.
  ResolvedAdapter adapter({}, *plan, {}, {}, {});
  std::string text = adapter.describe();
  // Adding 7 skips the characters of "action:", so the loop below sees action lines and nothing
  // before them.
  text = text.substr(text.find("action:") + 7);
  std::string out = "width=" + std::to_string(plan->model_width);
  // Each action line starts with a newline and two spaces, the 3 characters that at + 3 steps
  // over. The search resumes one past the last match, and a final line without a closing newline
  // runs to the end of the text.
  for (std::size_t at = text.find("\n  "); at != std::string::npos; at = text.find("\n  ", at + 1)) {
    const std::size_t end = text.find('\n', at + 1);
    out += " | " + text.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
  }
  // A double bar sets advisories apart from the single bar between action lines.
  for (const auto& n : notes) out += " || " + n.message;
  return out;
}

// Encoding rows turn on width: quat_xyzw takes 4 dims and axis_angle 3, so 4 to 3 converts while 6
// to 3 is refused. A custom encoding keeps the width of its base and must name to_base.
TEST(ActionPlanning, SegmentsAndErrorsInOrder) {
  const struct Case {
    std::string name;
    // Segments follow the env's order but slice the model's output by the model's offsets. In the
    // first row eef_pos takes 0 to 3 and the role-less actuator 3 to 5, so the gripper reads [5:6]
    // although the env lists it first.
    std::string model, env;
    // A required role the model lacks is an error, while an optional one or a role-less actuator
    // gets its fill. A threshold of 0.5 shows as subtracting 0.5 and taking the sign, and equal
    // ranges show no remap. A reference declared by the model alone draws an advisory, but frames
    // that disagree are refused.
    std::string expected;
    // Clips for the whole action, separate from an actuator's own clip flag. Left empty, a side
    // declares none; one on the model side is refused.
    std::string model_clip = "", env_clip = "";
  } cases[] = {
      {"offsets count role-less actuators",
       R"([{"role":"action/eef_pos","dim":3},{"dim":2},{"role":"action/gripper","dim":1}])",
       R"([{"role":"action/gripper","dim":1},{"role":"action/eef_pos","dim":3}])",
       "width=6 | \"action/gripper\" <- model[5:6] | \"action/eef_pos\" <- model[0:3]"},
      {"opaque and optional fills", R"([{"role":"action/eef_pos","dim":3}])",
       R"([{"role":"action/eef_pos","dim":3},{"dim":2,"fill":0.25},{"role":"action/gripper","dim":1,"optional":true,"fill":1}])",
       "width=3 | \"action/eef_pos\" <- model[0:3] | (opaque 2d) <- fill 0.25 | \"action/gripper\" <- fill 1 (1d; model "
       "did not output this optional role)"},
      {"required role missing", R"([{"role":"x/b","dim":1},{"role":"x/a","dim":1}])",
       R"([{"role":"action/gripper","dim":1}])",
       "env action needs role \"action/gripper\" but the model only outputs [\"x/a\", \"x/b\"]"},
      {"model clip", R"([{"role":"x/a","dim":1}])", R"([{"role":"x/a","dim":1}])",
       "clip is an env-side actuator clamp; the model action declaration must leave it unset", "[0,1]"},
      {"conventional width", R"([{"role":"action/delta_eef_pos","dim":4}])",
       R"([{"role":"action/delta_eef_pos","dim":3}])",
       "action role \"action/delta_eef_pos\": model declares 4 dims but the role is 3-D by convention"},
      {"custom encoding without to_base", R"([{"role":"x/r","dim":4,"encoding":{"base":"quat_xyzw","from_base":"m:f"}}])",
       R"([{"role":"x/r","dim":4,"encoding":"quat_xyzw"}])", "action role \"x/r\": an action custom encoding needs to_base"},
      {"custom encoding off its base width", R"([{"role":"x/r","dim":3,"encoding":{"base":"quat_xyzw","to_base":"m:f"}}])",
       R"([{"role":"x/r","dim":4,"encoding":"quat_xyzw"}])",
       "action role \"x/r\": a custom encoding preserves its base width 4 but the actuator declares dim 3"},
      {"custom encoding converts through its base", R"([{"role":"x/r","dim":4,"encoding":{"base":"quat_xyzw","to_base":"m:f"}}])",
       R"([{"role":"x/r","dim":3,"encoding":"axis_angle"}])",
       "width=4 | \"x/r\" <- model[0:4] (quat_xyzw->axis_angle)"},
      {"conversion between encodings", R"([{"role":"x/r","dim":4,"encoding":"quat_xyzw"}])",
       R"([{"role":"x/r","dim":3,"encoding":"axis_angle"}])", "width=4 | \"x/r\" <- model[0:4] (quat_xyzw->axis_angle)"},
      {"one side without encoding", R"([{"role":"x/r","dim":4,"encoding":"quat_xyzw"}])", R"([{"role":"x/r","dim":4}])",
       "action role \"x/r\": cannot convert encoding \"quat_xyzw\" to None; both sides must declare a rotation encoding"},
      {"widths differ without conversion", R"([{"role":"x/a","dim":2}])", R"([{"role":"x/a","dim":3}])",
       "action role \"x/a\": model outputs 2 dims but the env expects 3"},
      {"widths off their encodings", R"([{"role":"x/r","dim":6,"encoding":"quat_xyzw"}])",
       R"([{"role":"x/r","dim":3,"encoding":"axis_angle"}])",
       "action role \"x/r\": dims 6->3 do not match encodings \"quat_xyzw\"->\"axis_angle\""},
      {"model-side clip", R"([{"role":"x/a","dim":1,"clip":true,"range":[0,1]}])", R"([{"role":"x/a","dim":1}])",
       "action role \"x/a\": clip is an env-side clamp; declare it on the env actuator"},
      {"threshold needs binary", R"([{"role":"x/a","dim":1,"threshold":0.5}])", R"([{"role":"x/a","dim":1}])",
       "action role \"x/a\": threshold requires a binary component (set binary=true)"},
      {"binary on either side admits a threshold", R"([{"role":"x/a","dim":1,"binary":true}])",
       R"([{"role":"x/a","dim":1,"threshold":0.5}])", "width=1 | \"x/a\" <- model[0:1] (-0.5) (sign)"},
      {"clip without range", R"([{"role":"x/a","dim":1}])", R"([{"role":"x/a","dim":1,"clip":true}])",
       "action role \"x/a\": clip=true clamps to range, but no range is declared"},
      {"equal ranges plan no remap", R"([{"role":"x/a","dim":1,"range":[-1,1]}])",
       R"([{"role":"x/a","dim":1,"range":[-1,1],"clip":true,"scale":2,"invert":true}])",
       "width=1 | \"x/a\" <- model[0:1] (*2) (invert)"},
      {"different ranges remap", R"([{"role":"x/a","dim":1,"range":[0,1]}])", R"([{"role":"x/a","dim":1,"range":[-1,1]}])",
       "width=1 | \"x/a\" <- model[0:1] (range (0.0, 1.0)->(-1.0, 1.0))"},
      {"frame and reference", R"([{"role":"action/eef_pos","dim":3,"frame":"world","reference":"current"}])",
       R"([{"role":"action/eef_pos","dim":3,"frame":"world"}])",
       "width=3 | \"action/eef_pos\" <- model[0:3]@world~current || role \"action/eef_pos\": the model declares "
       "reference \"current\" but the env declares none, so the reference it was trained against cannot be verified "
       "-- declare it on the env to silence this"},
      {"frame disagreement", R"([{"role":"x/a","dim":1,"frame":"robot_base"}])", R"([{"role":"x/a","dim":1,"frame":"world"}])",
       "role \"x/a\": the model expects frame \"robot_base\" but the env declares \"world\""},
      {"layout clip line", R"([{"role":"x/a","dim":1}])", R"([{"role":"x/a","dim":1}])",
       "width=1 | \"x/a\" <- model[0:1] | clip to (-1.0, 1.0)", "", "[-1,1]"},
      {"no env actuators", R"([{"role":"x/a","dim":2}])", "[]", "width=2"},
  };
  for (const Case& c : cases) EXPECT_EQ(planned(c.model, c.env, c.model_clip, c.env_clip), c.expected) << c.name;
}

TEST(ActionPlanning, ModelWidthOverflowIsRefused) {
  spec::Action model;
  for (int i = 0; i < 2; ++i) {
    spec::Actuator a;
    // Two of the largest u32 value sum to 8589934590, which would wrap in 32 bits. The components
    // have no roles and the env is empty, which leaves the width sum as the thing to refuse.
    a.dim = 4294967295u;
    model.components.push_back(a);
  }
  std::vector<Advisory> notes;
  auto plan = plan_action(model, spec::Action{}, notes);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "model action component dims overflow u32");
}

TEST(ActionPlanning, DuplicateRolesAreRefused) {
  spec::Actuator a;
  a.role = "x/a";
  a.dim = 1;
  std::vector<Advisory> notes;
  // The env is empty here, so the duplicate is found within the model's own declaration. The
  // second call gives the model a single x/a, so that the env's duplicate is what gets refused.
  EXPECT_EQ(plan_action(spec::Action{std::nullopt, {a, a}}, spec::Action{}, notes).error(),
            "duplicate model action role \"x/a\"");
  EXPECT_EQ(plan_action(spec::Action{std::nullopt, {a}}, spec::Action{std::nullopt, {a, a}}, notes).error(),
            "duplicate env action role \"x/a\"");
}

}  // namespace
