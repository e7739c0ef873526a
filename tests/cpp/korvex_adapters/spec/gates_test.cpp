/*
 * Runs the checks applied to a spec after it has been read: unknown fields and kinds, unregistered
 * roles, missing frames or references, and custom leaves at publishing. Reading keeps unknown
 * content instead of failing, so these gates are where it gets refused. Two helpers build a spec
 * from an input or observation tree plus a component list, and a gate's result is flattened to
 * "ok" or its message. A gate reports one failure, so the tables also fix the order of checking.
 */
#include "korvex_adapters/spec/gates.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace korvex_adapters::spec;
using korvex_adapters::NodePath;

ModelSpec model(const std::string& input, const std::string& components = "[]") {
  auto doc = read_model_spec("{\"input\":" + input + ",\"output\":{\"components\":" + components + "}}");
  // EXPECT is used because ASSERT cannot return from a function with a return value. A fragment
  // that does not read marks the test failed, and the default spec lets the remaining rows run.
  EXPECT_TRUE(doc) << input << ": " << (doc ? "" : to_string(doc.error()));
  return doc ? *doc : ModelSpec{};
}

EnvTags env(const std::string& observation, const std::string& components = "[]") {
  auto doc = read_env_tags("{\"observation\":" + observation + ",\"action\":{\"components\":" + components + "}}");
  EXPECT_TRUE(doc) << observation << ": " << (doc ? "" : to_string(doc.error()));
  return doc ? *doc : EnvTags{};
}

std::string outcome(const GateResult& r) { return r ? "ok" : r.error(); }

constexpr const char* kFieldTail =
    "; upgrade the runtime or drop the field (or prefix it `x-` to mark it ignorable)";

TEST(UnknownFieldGate, IgnorableKeys) {
  // The prefixes "x-" and "ext." are matched with their case, and a bare prefix already counts as
  // ignorable. "ext" without the dot does not.
  const struct {
    const char* key;
    bool ignorable;
  } cases[] = {{"x-note", true}, {"x-", true},     {"ext.vendor", true}, {"ext.", true},
               {"X-note", false}, {"xnote", false}, {"ext", false},       {"extra", false}};
  for (const auto& c : cases) EXPECT_EQ(is_ignorable_key(c.key), c.ignorable) << c.key;
}

TEST(UnknownFieldGate, ModelSpecs) {
  // These rows fix the order of reporting. Fields of one leaf go in byte order, so a is named
  // before b although b is written first, and dict children follow the same order. A leaf's own
  // fields come before those of its parts, and the tree comes before the action components.
  // Parameters of a custom leaf count as unrecognized fields unless ignorable. A component without
  // a role is labelled "opaque".
  const struct {
    std::string input;
    std::string components;
    std::string outcome;
  } cases[] = {
      {R"({"type":"image","role":"image/primary","note":1})", "[]",
       std::string("feature \"<root>\" declares unrecognized field \"note\"") + kFieldTail},
      {R"({"type":"image","role":"r","x-note":1,"x-":2,"ext.vendor":3,"ext.":4})", "[]", "ok"},
      {R"({"type":"image","role":"r","b":1,"a":2})", "[]",
       std::string("feature \"<root>\" declares unrecognized field \"a\"") + kFieldTail},
      {R"({"b":{"type":"text","role":"r","q":1},"a":{"type":"text","role":"r","q":1}})", "[]",
       std::string("feature \"a\" declares unrecognized field \"q\"") + kFieldTail},
      {R"({"obs":{"state":{"type":"state","components":["r",{"role":"s"},{"role":"t","bad":1}]}}})", "[]",
       std::string("feature \"obs.state\" part[2] declares unrecognized field \"bad\"") + kFieldTail},
      {R"({"obs":{"state":{"type":"state","zz":1,"components":["r",{"role":"s"},{"role":"t","bad":1}]}}})", "[]",
       std::string("feature \"obs.state\" declares unrecognized field \"zz\"") + kFieldTail},
      {R"({"type":"custom","transform":"t","alpha":1})", "[]",
       std::string("feature \"<root>\" declares unrecognized field \"alpha\"") + kFieldTail},
      {R"({"type":"custom","transform":"t","x-alpha":1})", "[]", "ok"},
      {R"([{"type":"lidar","z":1}])", "[]",
       "model input \"[0]\" declares unrecognized kind \"lidar\"; this core cannot build it (upgrade the runtime, or "
       "this spec cannot be published here)"},
      {"{}", R"([{"role":"a","dim":1},{"dim":1,"bad":1}])",
       std::string("action component[1] (role \"opaque\") declares unrecognized field \"bad\"") + kFieldTail},
      {"{}", R"([{"role":"a\"b","dim":1,"bad":1}])",
       std::string("action component[0] (role \"a\\\"b\") declares unrecognized field \"bad\"") + kFieldTail},
      // Trees before action layouts.
      {R"({"type":"text","role":"r","t":1})", R"([{"dim":1,"bad":1}])",
       std::string("feature \"<root>\" declares unrecognized field \"t\"") + kFieldTail},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(reject_unknowns_model(model(c.input, c.components))), c.outcome) << c.input;
}

TEST(UnknownFieldGate, EnvTagsAndUnknownKinds) {
  const EnvTags lidar = env(R"({"sensors":{"front":{"type":"lidar","rate":10}}})");
  EXPECT_EQ(outcome(reject_unknowns_env(lidar)),
            "observation \"sensors.front\" declares unrecognized kind \"lidar\"; this core cannot build it (upgrade the "
            "runtime, or this spec cannot be published here)");
  // With the last argument false the same tree passes, including its extra rate field, so that
  // flag decides whether an unknown kind is refused.
  EXPECT_EQ(outcome(walk_obs(lidar.observation, NodePath(), false)), "ok");

  // The first field is clean, so the index in the message shows that fields are counted from zero.
  const EnvTags split = env(R"({"s":{"type":"split","fields":[{"role":"a","dim":1},{"dim":1,"note":1}]}})");
  EXPECT_EQ(outcome(reject_unknowns_env(split)),
            std::string("feature \"s\" field[1] declares unrecognized field \"note\"") + kFieldTail);
  EXPECT_EQ(outcome(reject_unknowns_env(env(R"({"type":"state","role":"r","ext.a":1})"))), "ok");
}

TEST(UnknownFieldGate, WalksStartAtTheGivenPath) {
  const ModelSpec spec = model(R"({"type":"image","role":"r","q":1})");
  // The given path stands in front of the node's own, so a leaf at the root of this spec is
  // reported as cams[2] and not as <root>.
  EXPECT_EQ(outcome(walk_input(spec.input, NodePath().push_key("cams").push_index(2), true)),
            std::string("feature \"cams[2]\" declares unrecognized field \"q\"") + kFieldTail);
}

constexpr const char* kStrictTail = "use a blessed role, or the `x/` escape namespace for an intentionally non-standard one";
constexpr const char* kForbidTail =
    "use a blessed role (this gate forbids every unregistered role, including the `x/` escape)";

TEST(RolePolicyGate, Policies) {
  // The role is pasted into the JSON unescaped, so a role with a quote or backslash would have to
  // be escaped by the caller.
  auto image = [](const std::string& role) { return model(R"({"type":"image","role":")" + role + "\"}"); };
  // Strict lets registered roles and anything starting with "x/" through, even the bare prefix.
  // Forbid also refuses the "x/" escape, and its message ends differently for that reason.
  // Passthrough checks nothing, as the made-up role shows.
  const struct {
    std::string role;
    RolePolicy policy;
    std::string outcome;
  } cases[] = {
      {"x/tactile", RolePolicy::Strict, "ok"},
      {"x/", RolePolicy::Strict, "ok"},
      {"image/wrist", RolePolicy::Strict, "ok"},
      {"tactile", RolePolicy::Strict,
       std::string("model input \"<root>\" declares unregistered role \"tactile\"; ") + kStrictTail},
      {"x/tactile", RolePolicy::Forbid,
       std::string("model input \"<root>\" declares unregistered role \"x/tactile\"; ") + kForbidTail},
      {"image/wrist", RolePolicy::Forbid, "ok"},
      {"anything at all", RolePolicy::Passthrough, "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(reject_unsanctioned_roles_model(image(c.role), c.policy)), c.outcome) << c.role;
}

// A bad role in a state part or split field is reported under the path of the leaf that holds it,
// without the part's index, while an action component is named by its index. Entries without a
// role pass but still count, so "grip" is component 1.
TEST(RolePolicyGate, PartsFieldsAndActuatorsAreLabelledByTheirDeclaration) {
  EXPECT_EQ(outcome(reject_unsanctioned_roles_model(
                model(R"({"s":{"type":"state","components":["proprio/gripper","tactile"]}})"), RolePolicy::Strict)),
            std::string("model input \"s\" declares unregistered role \"tactile\"; ") + kStrictTail);
  EXPECT_EQ(outcome(reject_unsanctioned_roles_env(
                env(R"({"s":{"type":"split","fields":[{"dim":1},{"role":"tactile","dim":1}]}})"), RolePolicy::Strict)),
            std::string("observation \"s\" declares unregistered role \"tactile\"; ") + kStrictTail);
  EXPECT_EQ(outcome(reject_unsanctioned_roles_env(env("{}", R"([{"dim":1},{"role":"grip","dim":1}])"),
                                                  RolePolicy::Strict)),
            std::string("action component[1] declares unregistered role \"grip\"; ") + kStrictTail);
  // Custom and unknown leaves declare no role.
  EXPECT_EQ(outcome(reject_unsanctioned_roles_model(
                model(R"([{"type":"custom","transform":"t"},{"type":"lidar","role":"q"}])"), RolePolicy::Forbid)),
            "ok");
}

TEST(FramesGate, RegistryRolesNeedTheirFrameOrReference) {
  // Only presence is checked: "lab" passes although the message lists other frames. A delta role
  // needs a reference instead, so giving it a frame does not help, and with reference "current" it
  // passes without a frame. Image roles and "x/" roles carry no such demand.
  const struct {
    std::string observation;
    std::string components;
    std::string outcome;
  } cases[] = {
      {R"({"type":"state","role":"proprio/eef_pos"})", "[]",
       "observation \"<root>\" declares role \"proprio/eef_pos\" without a frame; this gate requires one of "
       "[\"world\", \"robot_base\"]"},
      {R"({"type":"state","role":"proprio/eef_pos","frame":"lab"})", "[]", "ok"},
      {R"({"type":"split","fields":[{"role":"proprio/eef_rot","dim":4}]})", "[]",
       "observation \"<root>\" declares role \"proprio/eef_rot\" without a frame; this gate requires one of "
       "[\"world\", \"robot_base\"]"},
      {"{}", R"([{"role":"action/delta_eef_pos","dim":3,"frame":"world"}])",
       "action component[0] declares role \"action/delta_eef_pos\" without a reference; this gate requires one of "
       "[\"current\", \"target\"]"},
      {"{}", R"([{"role":"action/eef_pos","dim":3}])",
       "action component[0] declares role \"action/eef_pos\" without a frame; this gate requires one of [\"world\", "
       "\"robot_base\"]"},
      {"{}", R"([{"role":"action/delta_eef_pos","dim":3,"reference":"current"},{"role":"x/eef","dim":1}])", "ok"},
      {R"({"type":"image","role":"image/wrist"})", "[]", "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(reject_unframed_roles_env(env(c.observation, c.components), true)), c.outcome) << c.observation;
}

TEST(FramesGate, StatePartsAndTheModelSide) {
  // The gripper part passes without a frame, so the error comes from the second part. The action
  // component has no frame either, but the input tree is reported first.
  const ModelSpec spec = model(R"({"s":{"type":"state","components":["proprio/gripper","proprio/eef_pos"]}})",
                               R"([{"role":"action/eef_rot","dim":4,"encoding":"quat_xyzw"}])");
  EXPECT_EQ(outcome(reject_unframed_roles_model(spec, true)),
            "model input \"s\" declares role \"proprio/eef_pos\" without a frame; this gate requires one of [\"world\", "
            "\"robot_base\"]");
  // The same spec passes once the flag is false, which switches the requirement off.
  EXPECT_EQ(outcome(reject_unframed_roles_model(spec, false)), "ok");
}

}  // namespace

namespace {

TEST(PublishGate, FirstCustomLeafInDepthFirstOrderIsRefused) {
  // In the last row b is written first, but children are visited in byte order, so the walk enters
  // a, passes the text leaf and stops at the custom leaf there. The message therefore names m:"a",
  // with its quotes escaped, and not m:b.
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {R"({"type":"image","role":"image/primary"})", "ok"},
      {R"({"type":"custom","transform":"pkg.mod:fn"})",
       "custom input carries an entrypoint (\"pkg.mod:fn\") and cannot be published in v1 contract metadata; "
       "resolve the spec locally"},
      {R"({"b":{"type":"custom","transform":"m:b"},"a":[{"type":"text","role":"x/t","fill":""},{"type":"custom","transform":"m:\"a"}]})",
       "custom input carries an entrypoint (\"m:\\\"a\") and cannot be published in v1 contract metadata; "
       "resolve the spec locally"},
  };
  // This gate takes the input tree alone, not the whole spec, so the output plays no part in the
  // result.
  for (const auto& c : cases) EXPECT_EQ(outcome(reject_custom_leaves(model(c.input).input)), c.expected) << c.input;
}

}  // namespace
