/*
 * Runs resolve end to end on small JSON tags, spaces and model specs. outcome() turns the result
 * into one string, the first error or ok followed by the notes, which lets two tables check the
 * order of the resolver's steps and the order of its notes. The remaining tests look into the plan
 * for leaf order, custom labels and text sources, and check that inverted action bounds are
 * refused.
 */
#include "korvex_adapters/resolver/resolve.hpp"

#include <gtest/gtest.h>

#include "korvex_adapters/test_fixtures.hpp"

namespace {

using namespace korvex_adapters;
using namespace korvex_adapters::testing;
namespace ks = korvex_spaces;

// obs and actuators are JSON text, to be joined with the observation and action spaces beside
// them. The defaults describe an env with no actuators and an action of size 0, so a case about
// observations can leave both out without causing action errors.
struct Env {
  std::string obs;
  ks::SpaceSpec space;
  std::string actuators = "[]";
  ks::SpaceSpec action = unbounded({0});
};

// The error, or "ok" and every dropped note ("- ...") and stored advisory ("+ ...").
std::string outcome(const Env& env, const std::string& input, const std::string& actuators = "[]",
                    bool trust = false) {
  auto plan = resolver::resolve(env_tags(env.obs, env.actuators), view(env.space), view(env.action),
                                model_spec(input, actuators), trust);
  if (!plan) return plan.error();
  std::string out = "ok";
  // Notes are printed in the order the plan holds them, dropped ones first, so an expected string
  // also checks the sorting within each list.
  for (const auto& n : plan->dropped()) out += "\n- " + std::string(to_string(n.severity)) + ": " + n.message;
  for (const auto& n : plan->plan_advisories()) out += "\n+ " + std::string(to_string(n.severity)) + ": " + n.message;
  return out;
}

const std::string kGap(18, ' ');

const Env kCamAndText{R"({"cam":{"type":"image","role":"image/primary"},"task":{"type":"text","role":"text/instruction"}})",
                      dict({{"cam", camera(64, 64)}, {"task", text_space()}})};
// A lone camera under another role than image/primary triggers rebinding, and with no text feature
// the list of offered text roles prints empty.
const Env kWristOnly{R"({"cam":{"type":"image","role":"image/wrist"}})", dict({{"cam", camera(64, 64)}})};
// Holds a duplicate camera role and a duplicate state role at once; the camera error is the one
// expected, so cameras are checked before states. kTwoStates has the second fault alone.
const Env kTwoPrimaries{R"({"a":{"type":"image","role":"image/primary"},"b":{"type":"image","role":"image/primary"},"s":{"type":"state","role":"x/s"},"t":{"type":"state","role":"x/s"}})",
                        dict({{"a", camera(8, 8)}, {"b", camera(8, 8)}, {"s", unbounded({1})}, {"t", unbounded({1})}})};
const Env kTwoStates{R"({"s":{"type":"state","role":"x/s"},"t":{"type":"state","role":"x/s"}})",
                     dict({{"s", unbounded({1})}, {"t", unbounded({1})}})};
// Two kinds the resolver doesn't know, one with a role and one without. They are ignored with a
// note unless a model input asks for the role, which is an error.
const Env kLidar{R"({"cam":{"type":"image","role":"image/primary"},"scan":{"type":"lidar","role":"x/scan"},"blob":{"type":"blob"}})",
                 dict({{"cam", camera(64, 64)}, {"scan", unbounded({5})}, {"blob", unbounded({1})}})};
// q is bounded to -1..1 and free is unbounded, so a model range remaps the first and is a no-op on
// the second. The action of 8 is 7 joints plus 1 optional gripper, and its space is unbounded.
const Env kState{R"({"q":{"type":"state","role":"proprio/joint_pos"},"free":{"type":"state","role":"x/free"}})",
                 dict({{"q", box({7}, -1, 1)}, {"free", unbounded({2})}}),
                 R"([{"role":"action/joint_pos","dim":7},{"role":"action/gripper","dim":1,"optional":true}])",
                 unbounded({8})};

struct Case {
  std::string name;
  Env env;
  std::string input;
  std::string actuators;
  std::string expected;
  bool trust = false;
};

// Rows with two faults pin which step reports first: the env's zz wins over the model's yy, and an
// image tag on a 1-D Box wins over a role the env doesn't offer. Leaves are visited by key, not as
// written, so the fault under a is reported although b comes first in the JSON. A duplicate env
// role fails even when the model input doesn't use it.
TEST(Resolve, FirstFailureInStepOrder) {
  // The last two rows use the same env and no model actuators: with an unknown text role the leaf
  // error wins, and once the input is valid the missing action/joint_pos shows.
  const Case cases[] = {
      {"env tree's unknown field comes first",
       {R"({"type":"image","role":"image/primary","zz":1})", camera(8, 8)},
       R"({"type":"image","role":"image/primary","yy":1})", "[]",
       "feature \"<root>\" declares unrecognized field \"zz\"; upgrade the runtime or drop the field (or prefix it `x-` "
       "to mark it ignorable)"},
      {"model action field after the input tree", kCamAndText, R"({"type":"text","role":"text/instruction"})",
       R"([{"role":"x/a","dim":1,"bogus":1}])",
       "action component[0] (role \"x/a\") declares unrecognized field \"bogus\"; upgrade the runtime or drop the field (or prefix it "
       "`x-` to mark it ignorable)"},
      {"join before roles", {R"({"cam":{"type":"image","role":"image/primary"}})", dict({{"cam", unbounded({8})}})},
       R"({"type":"image","role":"x/nothing"})", "[]",
       "observation \"cam\" is tagged as an image (3-D Box) but the space is a 1-D Box"},
      {"duplicate camera role even without an image input", kTwoPrimaries, R"({"type":"text","role":"x/t","fill":""})",
       "[]", "duplicate env image role \"image/primary\""},
      {"duplicate state role", kTwoStates, R"({"type":"text","role":"x/t","fill":""})", "[]",
       "duplicate env state role \"x/s\""},
      {"leaves in key order: the image under a before the text under b", kCamAndText,
       R"({"b":{"type":"text","role":"x/nope"},"a":{"type":"image","role":"cam0"}})", "[]",
       "model input \"a\" wants an image with role \"cam0\" but the env offers [\"image/primary\"]"},
      {"text without fill lists the env's text roles", kCamAndText, R"({"t":{"type":"text","role":"x/nope"}})", "[]",
       "model input \"t\" needs text role \"x/nope\" but the env offers [\"text/instruction\"] and no fill is set"},
      {"text with no env text roles", kWristOnly, R"({"type":"text","role":"x/nope"})", "[]",
       "model input \"<root>\" needs text role \"x/nope\" but the env offers [] and no fill is set"},
      {"text role on an unknown env kind", kLidar, R"({"type":"text","role":"x/scan","fill":"f"})", "[]",
       "model input \"<root>\" needs role \"x/scan\" but the env declares it as unrecognized observation kind "
       "\"lidar\"; upgrade the runtime"},
      {"custom input untrusted", kCamAndText, R"({"c":{"type":"custom","transform":"pkg.mod:fn"}})", "[]",
       "custom input \"c\" references entrypoint \"pkg.mod:fn\"; pass resolve(..., trust_entrypoints=True) to allow "
       "importing it"},
      {"unknown model leaf kind", kCamAndText, R"({"type":"depth","role":"x"})", "[]",
       "model input \"<root>\" is of unrecognized kind \"depth\"; upgrade the runtime"},
      {"leaf errors before action errors", kState, R"({"type":"text","role":"x/nope"})", "[]",
       "model input \"<root>\" needs text role \"x/nope\" but the env offers [] and no fill is set"},
      {"action errors after the leaves", kState, R"({"type":"state","components":["proprio/joint_pos"]})", "[]",
       "env action needs role \"action/joint_pos\" but the model only outputs []"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.env, c.input, c.actuators, c.trust), c.expected) << c.name;
}

// Sorting is by message text, not by severity: in the last row an info on joints sits between
// cautions on action/eef_pos and proprio/eef_pos. Dropped notes and stored advisories are separate
// lists, marked - and +.
TEST(Resolve, NotesSortedByMessage) {
  // A bare ok matters too: a filled text input and a trusted custom input leave no note. In the
  // third row cam9, image/wrist and x/cam are all missing from the env, yet the ad-hoc cam9 alone
  // is noted, because registered and x/ names are exempt. In the fourth, joint_pos sets range and
  // scale together and gets the note on their order, while x/free is unbounded and gets the no-op
  // note.
  const Case cases[] = {
      {"text fill and a trusted custom hole", kCamAndText,
       R"({"t":{"type":"text","role":"text/instruction"},"u":{"type":"text","role":"x/other","fill":"go"},"c":{"type":"custom","transform":"m:f"}})",
       "[]", "ok", true},
      {"rebinding is a caution with its blank runs", kWristOnly, R"({"type":"image","role":"image/primary"})", "[]",
       "ok\n- caution: model input \"<root>\": no env camera has role \"image/primary\"; bound to the env's" + kGap +
           "only camera (\"image/wrist\") instead -- declare the matching role on one" + kGap + "side to silence this"},
      {"ignored env features, then ad-hoc roles, sorted", kLidar,
       R"({"img":{"type":"image","role":"image/primary"},"extra":{"type":"image","role":"cam9","optional":true,"height":2,"width":2,"channels":3},"x":{"type":"image","role":"x/cam","optional":true,"height":2,"width":2,"channels":3},"w":{"type":"image","role":"image/wrist","optional":true,"height":2,"width":2,"channels":3}})",
       "[]",
       "ok\n"
       "- info: env feature \"blob\" (role \"<none>\"): unrecognized kind \"blob\"; ignored (no model input requires "
       "it)\n"
       "- info: env feature \"scan\" (role \"x/scan\"): unrecognized kind \"lidar\"; ignored (no model input requires "
       "it)\n"
       "- info: model declares ad-hoc role \"cam9\" that this env does not: an ad-hoc role matches only on the exact "
       "string, so it resolves to a fill here -- use a registered role, or the \"x/\" namespace to mark it "
       "intentionally non-standard"},
      {"state and action range notes", kState,
       R"({"type":"state","components":[{"role":"x/free","range":[0,1]},{"role":"proprio/joint_pos","range":[0,1],"scale":2},{"role":"x/none","optional":true,"dim":1}]})",
       R"([{"role":"action/joint_pos","dim":7,"range":[0,1]},{"role":"grip","dim":1}])",
       "ok\n"
       "- info: model action (role \"action/joint_pos\"): a range is set but the env actuator is unbounded, so the "
       "range is a no-op (it remaps into an env range, it does not clamp)\n"
       "- info: model declares ad-hoc role \"grip\" that this env does not: an ad-hoc role matches only on the exact "
       "string, so it resolves to a fill here -- use a registered role, or the \"x/\" namespace to mark it "
       "intentionally non-standard\n"
       "- info: model input \"<root>\": a state part sets both range and scale/offset; the range map runs first and "
       "the affine applies to its result\n"
       "- info: model input \"<root>\": a state range is set but the env feature is unbounded, so the range is a "
       "no-op (it remaps an env range, it does not clamp)"},
      {"join notes and frame notes sorted together",
       {R"({"p":{"type":"state","role":"proprio/eef_pos"},"q":{"type":"state","role":"joints"}})",
        dict({{"p", unbounded({3})}, {"q", unbounded({2})}}), R"([{"role":"action/eef_pos","dim":3}])", unbounded({3})},
       R"({"type":"state","components":[{"role":"proprio/eef_pos","frame":"world"},"joints"]})",
       R"([{"role":"action/eef_pos","dim":3,"reference":"target"}])",
       "ok\n"
       "+ caution: role \"action/eef_pos\": the model declares reference \"target\" but the env declares none, so the "
       "reference it was trained against cannot be verified -- declare it on the env to silence this\n"
       "+ info: role \"joints\" is not in the role registry; it resolves only when the env and model agree on its "
       "exact string. Prefer a blessed role, mark it intentionally non-standard with an `x/` prefix, or -- for dims "
       "no model reads -- use a role-less (opaque) actuator\n"
       "+ caution: role \"proprio/eef_pos\": the model declares frame \"world\" but the env declares none, so the "
       "frame it was trained against cannot be verified -- declare it on the env to silence this"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.env, c.input, c.actuators, c.trust), c.expected) << c.name;
}

TEST(Resolve, PlansEveryLeafInLeafOrder) {
  auto plan = resolver::resolve(env_tags(kCamAndText.obs), view(kCamAndText.space), view(unbounded({0})),
                                model_spec(R"([{"type":"custom","transform":"m:f"},{"z":{"type":"text","role":"text/instruction"},"a":{"type":"image","role":"image/primary"}}])"),
                                true);
  ASSERT_TRUE(plan) << plan.error();
  // Leaves come out by list index, then by key: the model writes z before a inside the second
  // element, but [1].a is planned before [1].z.
  std::vector<std::string> paths;
  for (const auto& p : plan->obs_plans()) paths.push_back(to_string(plan_path(p)));
  EXPECT_EQ(paths, (std::vector<std::string>{"[0]", "[1].a", "[1].z"}));
  const auto& custom = std::get<CustomPlan>(plan->obs_plans()[0]);
  EXPECT_EQ(custom.label, "[0]");
  EXPECT_EQ(custom.transform, "m:f");
  // The source is a path in the env, task, while the plan's own path is the model's [1].z.
  EXPECT_EQ(to_string(*std::get<TextPlan>(plan->obs_plans()[2]).source), "task");
}

// A leaf at the root has no key or index to be named by, so its label is the same <root> text that
// the error messages use.
TEST(Resolve, RootCustomInputIsLabelledRoot) {
  auto plan = resolver::resolve(env_tags(kCamAndText.obs), view(kCamAndText.space), view(unbounded({0})),
                                model_spec(R"({"type":"custom","transform":"m:f"})"), true);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(std::get<CustomPlan>(plan->obs_plans()[0]).label, "<root>");
}

// The bounds run from 1 down to -1, and the model's range [0,1] has to be mapped onto them, which
// would run backwards. The text input matches the env, so the action is left as the sole cause,
// and the refusal comes from resolve itself, before a plan exists.
TEST(Resolve, InvertedActionBoundsAreRefusedBeforeAnyTransform) {
  const Env env{R"({"type":"text","role":"x/t"})", text_space(), R"([{"role":"action/gripper","dim":1}])",
                box({1}, 1, -1)};
  EXPECT_EQ(outcome(env, R"({"type":"text","role":"x/t"})", R"([{"role":"action/gripper","dim":1,"range":[0,1]}])"),
            "\"action/gripper\" takes its range from the space's finite bounds (1.0, -1.0), but low is above high");
}

}  // namespace
