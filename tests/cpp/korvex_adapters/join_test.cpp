/*
 * Checks how join matches environment tags against an observation space and an action space. Tags
 * are built from JSON and spaces by fixture helpers; the result is either an error, compared by
 * its full text, or a value holding features, completed action components, unknown leaves and
 * advisories. Refusals come first in one table, followed by tests of successful joins. The last
 * two tests follow unrecognized leaves through unknown_roles to the refusal of a model input that
 * needs one.
 */
#include "korvex_adapters/join.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "korvex_adapters/test_fixtures.hpp"

namespace {

using namespace korvex_adapters;
using namespace korvex_adapters::testing;
namespace ks = korvex_spaces;

// Each entry is 2^24 dims, so 256 of them total 2^32, one more than a u32 holds, while 255 would
// total 4278190080 and still fit.
std::string many_dims(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += std::string(i ? "," : "") + "{\"dim\":16777216}";
  return out + "]";
}

// Numbering the roles keeps them distinct, so a 256-field layout reaches the overflow error
// without also declaring a duplicate role.
std::string many_fields(int count) {
  std::string out = R"({"type":"split","fields":[)";
  for (int i = 0; i < count; ++i) out += std::string(i ? "," : "") + "{\"role\":\"x/f" + std::to_string(i) + "\",\"dim\":16777216}";
  return out + "]}";
}

TEST(Join, RefusesTheFirstMisfitWithItsText) {
  // In the encoding row, the width check passes over foo and uses rot6d, the first name it knows,
  // so 6 dims are compared with a width of 4. In the split row, 7 + 2 gives 9 against 10.
  const struct Case {
    std::string name;
    std::string obs;
    ks::SpaceSpec obs_space;
    std::string components;
    // Rows that pair an empty component list with unbounded({0}) have a matching action side, 0
    // dims against width 0, so the refusal comes from the observation. unbounded({}) has an empty
    // shape and counts as width 1, so the same empty list is refused there.
    ks::SpaceSpec action_space;
    // The last row is wrong on both sides, a 2-element Box tagged as an image and a Discrete
    // action space, and expects the observation text, which fixes the order of the checks.
    std::string expected;
    // Changes the parsed tags before join sees them; null means no change.
    std::function<void(spec::EnvTags&)> edit = nullptr;
  } cases[] = {
      {"unresolved key", R"({"a":{"b":{"type":"text","role":"x/t"}}})", dict({{"a", dict({{"c", text_space()}})}}), "[]",
       unbounded({0}), "observation key \"a.b\" does not resolve to a leaf of the observation space"},
      {"dict over a box", R"({"a":{"type":"text","role":"x/t"}})", unbounded({2}), "[]", unbounded({0}),
       "observation \"<root>\" is tagged as a Dict space but the space is a 1-D Box"},
      {"image on a 2-D box", R"({"type":"image","role":"image/primary"})", unbounded({84, 84}), "[]", unbounded({0}),
       "observation \"<root>\" is tagged as an image (3-D Box) but the space is a 2-D Box"},
      {"state on text", R"({"type":"state","role":"x/s"})", text_space(), "[]", unbounded({0}),
       "observation \"<root>\" is tagged as a numeric state but the space is a Text space"},
      {"text on discrete", R"({"type":"text","role":"x/t"})", discrete(3), "[]", unbounded({0}),
       "observation \"<root>\" is tagged as a text space but the space is a Discrete space"},
      {"tuple arity", R"([{"type":"text","role":"x/a"},{"type":"text","role":"x/b"}])",
       tuple({text_space(), text_space(), text_space()}), "[]", unbounded({0}),
       "observation tuple at \"<root>\" declares 2 item(s) but the space has 3"},
      {"state encoding width, first known entry", R"({"s":{"type":"state","role":"x/r","encoding":["foo","rot6d"]}})",
       dict({{"s", unbounded({4})}}), "[]", unbounded({0}),
       "state \"s\" declares encoding rot6d (6 dims) but the space width is 4"},
      {"split width", R"({"type":"split","fields":[{"role":"x/a","dim":7},{"dim":2}]})", unbounded({10}), "[]",
       unbounded({0}), "state layout for \"<root>\" sums to 9 dims but the space width is 10"},
      {"split overflow", many_fields(256), unbounded({10}), "[]", unbounded({0}),
       "state layout for \"<root>\" declares dims that overflow u32"},
      {"split duplicate role", R"({"type":"split","fields":[{"role":"x/a","dim":2},{"role":"x/b","dim":2}]})",
       unbounded({4}), "[]", unbounded({0}), "state layout for \"<root>\" declares role \"x/a\" more than once",
       [](spec::EnvTags& t) {
         // The JSON gives the fields roles x/a and x/b. Renaming the second here creates the
         // duplicate after parsing, so the refusal comes from join itself.
         auto& split = std::get<spec::SplitLayout>(std::get<spec::ObsLeaf>(t.observation.shape));
         split.fields[1].role = "x/a";
       }},
      {"state range against far bounds", R"({"type":"state","role":"x/s","range":[0,1]})", box({2}, 0, 2), "[]",
       unbounded({0}), "\"<root>\" tag range (0.0, 1.0) disagrees with the space's finite bounds (0.0, 2.0)"},
      {"range filled from inverted bounds", R"({"type":"state","role":"x/s"})", box({2}, 2, 1), "[]", unbounded({0}),
       "\"<root>\" takes its range from the space's finite bounds (2.0, 1.0), but low is above high"},
      {"action not a box", R"({"type":"text","role":"x/t"})", text_space(), "[]", discrete(4),
       "the action space must be a flat Box but it is a Discrete space"},
      {"no components against a scalar box", R"({"type":"text","role":"x/t"})", text_space(), "[]", unbounded({}),
       "action component dims sum to 0 but the action space width is 1"},
      {"action overflow", R"({"type":"text","role":"x/t"})", text_space(), many_dims(256), unbounded({6}),
       "action component dims overflow u32"},
      {"actuator encoding width", R"({"type":"text","role":"x/t"})", text_space(),
       R"([{"role":"x/rot","dim":3,"encoding":"quat_xyzw"}])", unbounded({3}),
       "action component \"x/rot\" declares encoding quat_xyzw (4 dims) but its dim is 3"},
      {"custom encoding base width", R"({"type":"text","role":"x/t"})", text_space(),
       R"([{"role":"x/rot","dim":3,"encoding":{"base":"quat_xyzw","to_base":"m:f"}}])", unbounded({3}),
       "action component \"x/rot\" declares encoding quat_xyzw (4 dims) but its dim is 3"},
      {"role width law on a state", R"({"p":{"type":"state","role":"proprio/eef_pos"}})", dict({{"p", unbounded({4})}}),
       "[]", unbounded({0}), "\"p\" declares role \"proprio/eef_pos\", which is 3-D by convention, but its width is 4"},
      {"role width law on an actuator", R"({"type":"text","role":"x/t"})", text_space(),
       R"([{"role":"action/delta_eef_pos","dim":4}])", unbounded({4}),
       "\"action/delta_eef_pos\" declares role \"action/delta_eef_pos\", which is 3-D by convention, but its width is 4"},
      {"action range against bounds", R"({"type":"text","role":"x/t"})", text_space(),
       R"([{"role":"x/a","dim":2},{"role":"x/b","dim":1,"range":[0,1]}])", box_elementwise({3}, {0, 0, -1}, {1, 1, 1}),
       "\"x/b\" tag range (0.0, 1.0) disagrees with the space's finite bounds (-1.0, 1.0)"},
      {"observation before action", R"({"type":"image","role":"image/primary"})", unbounded({2}), "[]", discrete(2),
       "observation \"<root>\" is tagged as an image (3-D Box) but the space is a 1-D Box"},
  };
  for (const Case& c : cases) {
    spec::EnvTags tags = env_tags(c.obs, c.components);
    if (c.edit) c.edit(tags);
    EXPECT_EQ(outcome_of(join(tags, view(c.obs_space), view(c.action_space))), c.expected) << c.name;
  }
}

// A declared range survives a small difference from the space: a high of 1.0000001 against 1 is
// accepted and the declared value kept, whereas 2 against 1 is refused in the table above.
TEST(Join, StateRangesFollowTheRoleDimensionLaw) {
  const struct Case {
    std::string name;
    std::string tag;
    ks::SpaceSpec space;
    // The range expected on the feature, where nullopt means none. Undeclared ranges come from
    // bounds that are finite and equal across elements: lows -1, -1 with highs 1, 1 give (-1, 1),
    // while lows 0, -1 give none. NaN lows differ even from themselves, so they never count as
    // equal.
    std::optional<spec::Range> range;
  } cases[] = {
      {"declared range within tolerance stays", R"({"type":"state","role":"x/s","range":[0,1]})",
       box({2}, 0, 1.0000001), spec::Range{0, 1}},
      {"undeclared range taken from bounds", R"({"type":"state","role":"x/s"})", box({2}, 0, 2), spec::Range{0, 2}},
      {"unbounded space keeps the declared range", R"({"type":"state","role":"x/s","range":[0,1]})", unbounded({2}),
       spec::Range{0, 1}},
      {"unequal elementwise bounds give none", R"({"type":"state","role":"x/s"})",
       box_elementwise({2}, {0, -1}, {1, 1}), std::nullopt},
      {"equal elementwise bounds give one range", R"({"type":"state","role":"x/s"})",
       box_elementwise({2}, {-1, -1}, {1, 1}), spec::Range{-1, 1}},
      {"NaN bounds are never uniform", R"({"type":"state","role":"x/s"})",
       box_elementwise({2}, {NAN, NAN}, {1, 1}), std::nullopt},
      {"infinite bounds give none", R"({"type":"state","role":"x/s"})", box({2}, -INFINITY, 1), std::nullopt},
      {"scalar width-0 state takes only a one-value bound", R"({"type":"state","role":"x/s"})",
       box_elementwise({0}, {}, {}), std::nullopt},
  };
  for (const Case& c : cases) {
    auto joined = join(env_tags(c.tag), view(c.space), view(unbounded({0})));
    ASSERT_TRUE(joined) << c.name << ": " << to_string(joined.error());
    ASSERT_EQ(joined->features.size(), 1u) << c.name;
    EXPECT_EQ(std::get<StateFeature>(joined->features[0]).range, c.range) << c.name;
  }
}

TEST(Join, ImagesTakeTheirSizesByLayoutAndUniformBounds) {
  // Without a layout, the shape of a is read as height, width, channels: 480 x 640 x 3. Under chw,
  // the {3, 84, 96} of b puts channels first, so height is 84 and width 96. The unequal sides
  // would expose a swap of the two.
  auto joined = join(env_tags(R"({"a":{"type":"image","role":"image/primary"},"b":{"type":"image","role":"image/wrist","layout":"chw","upside_down":true}})"),
                     view(dict({{"a", camera(480, 640)}, {"b", unbounded({3, 84, 96})}})), view(unbounded({0})));
  ASSERT_TRUE(joined) << to_string(joined.error());
  ASSERT_EQ(joined->features.size(), 2u);
  const auto& a = std::get<ImageFeature>(joined->features[0]);
  EXPECT_EQ(to_string(a.path), "a");
  EXPECT_EQ(std::tie(a.height, a.width, a.channels), std::make_tuple(480u, 640u, 3u));
  // The tag states no range, so 0 to 255 comes from the camera space. The unbounded box under b
  // has nothing finite to give.
  EXPECT_EQ(a.bounds, (spec::Range{0, 255}));
  const auto& b = std::get<ImageFeature>(joined->features[1]);
  EXPECT_EQ(std::tie(b.height, b.width, b.channels), std::make_tuple(84u, 96u, 3u));
  EXPECT_FALSE(b.bounds);
  EXPECT_TRUE(b.upside_down);
  EXPECT_TRUE(joined->advisories.empty());
}

TEST(Join, SplitFieldsBecomeStateFeaturesAtTheirOffsets) {
  auto joined = join(env_tags(R"({"type":"split","fields":[{"role":"proprio/joint_pos","dim":7},{"dim":2},{"role":"proprio/gripper","dim":1}]})"),
                     view(unbounded({10})), view(unbounded({0})));
  ASSERT_TRUE(joined) << to_string(joined.error());
  ASSERT_EQ(joined->features.size(), 2u);
  const auto& joints = std::get<StateFeature>(joined->features[0]);
  const auto& gripper = std::get<StateFeature>(joined->features[1]);
  EXPECT_EQ(joints.offset, 0u);
  EXPECT_EQ(joints.width, 7u);
  // The role-less 2-dim field yields no feature but still takes up room: 7 + 2 puts the gripper at
  // 9. Leaving its width out would point the gripper at the wrong element.
  EXPECT_EQ(gripper.offset, 9u);
  EXPECT_EQ(gripper.width, 1u);
  EXPECT_TRUE(gripper.path.is_root());
}

TEST(Join, ActionRangesAreCompletedPerSlice) {
  auto joined = join(env_tags(R"({"type":"text","role":"x/t"})",
                              R"([{"role":"action/eef_pos","dim":3},{"dim":1},{"role":"action/gripper","dim":1}])"),
                     view(text_space()), view(box_elementwise({5}, {-1, -1, -1, 0, 0}, {1, 1, 1, 1, 1})));
  ASSERT_TRUE(joined) << to_string(joined.error());
  const auto& c = joined->action.components;
  // Slices follow declaration order: elements 0 to 2, then 3, then 4. The first slice has uniform
  // bounds and takes them, though the five elements together are not uniform.
  EXPECT_EQ(c[0].range, (spec::Range{-1, 1}));
  // Element 3 has uniform bounds (0, 1) too, yet a component without a role is left without a
  // range.
  EXPECT_FALSE(c[1].range);
  EXPECT_EQ(c[2].range, (spec::Range{0, 1}));
}

TEST(Join, NotesLayoutHintsThenUnregisteredRoles) {
  // camera(3, 84, 84) makes the last dimension 84, which hwc reads as the channel count, and this
  // draws the layout hint. Roles under x/ and the registered text/instruction draw no note.
  auto joined = join(env_tags(R"({"cam":{"type":"image","role":"cam0"},"s":{"type":"state","role":"x/ok"},"t":{"type":"text","role":"text/instruction"}})",
                              R"([{"role":"grip","dim":1},{"role":"x/fine","dim":1}])"),
                     view(dict({{"cam", camera(3, 84, 84)}, {"s", unbounded({2})}, {"t", text_space()}})),
                     view(unbounded({2})));
  ASSERT_TRUE(joined) << to_string(joined.error());
  std::vector<std::string> messages;
  for (const auto& a : joined->advisories) {
    EXPECT_EQ(a.severity, Severity::Info);
    messages.push_back(a.message);
  }
  const std::string registry_tail =
      " is not in the role registry; it resolves only when the env and model agree on its exact string. Prefer a "
      "blessed role, mark it intentionally non-standard with an `x/` prefix, or -- for dims no model reads -- use a "
      "role-less (opaque) actuator";
  // Order matters: the layout hint comes before the role notes, and the observation role comes
  // before the action role.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "image \"cam0\": shape implies 84 channels under layout=hwc; this looks like chw \u2014 "
                          "declare layout=\"chw\" if so",
                          "role \"cam0\"" + registry_tail,
                          "role \"grip\"" + registry_tail,
                      }));
}

TEST(Join, UnknownLeavesAreSetAsideAndTheLaterRoleWins) {
  // The three kinds sit over a Box, a Text and a Discrete space, and none of them makes the join
  // fail.
  auto joined = join(env_tags(R"({"a":{"type":"lidar","role":"x/scan"},"b":{"type":"sonar","role":"x/scan"},"c":{"type":"radar"}})"),
                     view(dict({{"a", unbounded({1})}, {"b", text_space()}, {"c", discrete(2)}})), view(unbounded({0})));
  ASSERT_TRUE(joined) << to_string(joined.error());
  ASSERT_EQ(joined->unknown.size(), 3u);
  // Two leaves claim x/scan, and the later one, b, replaces the lidar of a with sonar. Leaf c has
  // no role, so it is counted as unknown but has no entry here.
  EXPECT_EQ(unknown_roles(joined->unknown), (UnknownRoles{{"x/scan", "sonar"}}));
}

TEST(Join, ReferencedUnknownRoleIsRefused) {
  const UnknownRoles unknown{{"x/scan", "lidar"}};
  EXPECT_EQ(outcome_of(reject_referenced_unknown("x/scan", NodePath().push_key("obs"), unknown)),
            "model input \"obs\" needs role \"x/scan\" but the env declares it as unrecognized observation kind "
            "\"lidar\"; upgrade the runtime");
  EXPECT_EQ(outcome_of(reject_referenced_unknown("x/other", NodePath(), unknown)), "ok");
}

}  // namespace
