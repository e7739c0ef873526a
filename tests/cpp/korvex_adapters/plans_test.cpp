/*
 * Checks what a ResolvedAdapter reports about itself: history windows for stacked inputs, the
 * observation keys it references, and the layout of state inputs. Some plans come from the
 * resolver with small JSON tags and model specs, while others are assembled by hand from plan
 * structs. A copy is also read after its source and the specs are gone.
 */
#include "korvex_adapters/plans.hpp"

#include <gtest/gtest.h>

#include "korvex_adapters/resolver/resolve.hpp"
#include "korvex_adapters/test_fixtures.hpp"

namespace {

using namespace korvex_adapters;
using namespace korvex_adapters::testing;

const NodePath kRoot;

// The action space has width 0 and no actuators are declared, so the action side has nothing to
// plan and the tests can look at images alone.
tl::expected<ResolvedAdapter, std::string> resolve_images(const std::string& input, const korvex_spaces::SpaceSpec& obs,
                                                          const std::string& tags) {
  return resolver::resolve(env_tags(tags), view(obs), view(unbounded({0})), model_spec(input), false);
}

TEST(AdapterPlan, WithoutStackedInputsHasNoHistory) {
  // A stack of 1 counts as no stack, so no window is kept for it.
  auto plan = resolve_images(R"({"type":"image","role":"image/primary","stack":1})", camera(4, 4),
                             R"({"type":"image","role":"image/primary"})");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->stacked().empty());
  EXPECT_TRUE(plan->history_keys().empty());
  EXPECT_TRUE(plan->history_windows().empty());
  EXPECT_TRUE(plan->stacks().empty());
}

TEST(AdapterPlan, StackedInputsHaveWindowsOfTheirSpan) {
  auto plan = resolve_images(
      R"({"b":{"type":"image","role":"image/primary","stack":3},"a":{"type":"image","role":"image/primary","stack":3,"offsets":[-4,-2,0]},"c":{"type":"image","role":"image/primary"}})",
      camera(4, 4), R"({"type":"image","role":"image/primary"})");
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->stacked().size(), 2u);
  // Inputs are ordered by key, so a comes before b although the JSON lists b first.
  EXPECT_EQ(plan->history_keys(), (std::vector<std::string>{"a", "b"}));
  const auto windows = plan->history_windows();
  // Offsets -4 to 0 reach over 5 frames even though 3 of them are used; b gives no offsets, so its
  // stack of 3 spans 3.
  EXPECT_EQ(windows[0].span, 5u);
  // One 4 x 4 frame of 3 channels at one byte each gives 48.
  EXPECT_EQ(windows[0].frame_bytes, 48u);
  EXPECT_EQ(windows[1].span, 3u);
  EXPECT_EQ(plan->stacked()[1].plan_index, 1u);
  // Counts the frames stacked for the model, so a is 3 here and not its span of 5.
  EXPECT_EQ(plan->stacks(), (std::map<std::string, std::uint32_t>{{"a", 3}, {"b", 3}}));
}

TEST(AdapterPlan, StackedRootInputIsKeyedRoot) {
  auto plan = resolve_images(R"({"type":"image","role":"image/primary","stack":2})", camera(4, 4),
                             R"({"type":"image","role":"image/primary"})");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->history_keys(), (std::vector<std::string>{"<root>"}));
}

TEST(AdapterPlan, InputsWhoseDisplayTextsCollideGetDistinctWindowKeys) {
  // A key "a.b" and the path a -> b both display as a.b; a key "<root>" displays like the root.
  auto plan = resolve_images(
      R"({"a.b":{"type":"image","role":"image/primary","stack":2},"a":{"b":{"type":"image","role":"image/primary","stack":2}},"<root>":{"type":"image","role":"image/primary","stack":2}})",
      camera(4, 4), R"({"type":"image","role":"image/primary"})");
  ASSERT_TRUE(plan) << plan.error();
  // Window keys use the escaped form, which keeps the three histories apart, while describe below
  // still prints the display form.
  EXPECT_EQ(plan->history_keys(), (std::vector<std::string>{"\\<root>", "a.b", "a\\.b"}));
  EXPECT_EQ(plan->stacks().size(), 3u);
  EXPECT_NE(plan->describe().find("\"a.b\" <- image"), std::string::npos);
}

TEST(AdapterPlan, ReferencedObservationKeys) {
  ImagePlan camera_plan;
  camera_plan.source = kRoot.push_key("obs").push_key("cams").push_index(1);
  StatePiece joints;
  joints.source = kRoot.push_key("joints");
  StatePiece fill;
  fill.fill = 0.0;
  StatePlan state;
  // The fill piece reads no observation, and the repeated joints source counts once.
  state.pieces = {joints, fill, joints};
  const ResolvedAdapter plan({camera_plan, state}, {}, {}, {}, {});
  // A path counts by its first key, so obs.cams[1] gives obs.
  EXPECT_EQ(plan.referenced_obs_keys(), (std::set<std::string>{"joints", "obs"}));

  ImagePlan blank;
  blank.blank = BlankFrame{1, 1, 1};
  TextPlan filled{kRoot, std::nullopt, "x", spec::TextContainer::Str};
  CustomPlan custom{kRoot.push_key("c"), "c", "t"};
  // A blank image, a text with a fixed value and a custom plan contribute no observation key.
  EXPECT_TRUE(ResolvedAdapter({blank, filled, custom}, {}, {}, {}, {}).referenced_obs_keys().empty());

  ImagePlan tuple_source;
  tuple_source.source = kRoot.push_index(0).push_key("rgb");
  TextPlan root_text{kRoot, kRoot, std::nullopt, spec::TextContainer::Str};
  // A path that starts with an index, or is the root itself, has no first key to name, so the
  // whole observation is reported as <obs>.
  EXPECT_EQ(ResolvedAdapter({tuple_source}, {}, {}, {}, {}).referenced_obs_keys(), (std::set<std::string>{"<obs>"}));
  EXPECT_EQ(ResolvedAdapter({root_text}, {}, {}, {}, {}).referenced_obs_keys(), (std::set<std::string>{"<obs>"}));
}

TEST(AdapterPlan, CopiesOutliveTheSpecs) {
  std::optional<ResolvedAdapter> copy;
  {
    const auto tags = env_tags(R"({"cam":{"type":"image","role":"image/primary"}})");
    const auto model = model_spec(R"({"img":{"type":"image","role":"image/primary","stack":2}})");
    auto plan = resolver::resolve(tags, view(dict({{"cam", camera(2, 2)}})), view(unbounded({0})), model, false);
    ASSERT_TRUE(plan) << plan.error();
    // Copies the plan before tags, model and plan go out of scope, so a copy that still pointed
    // into them would dangle in the checks below.
    copy.emplace(*plan);
  }
  EXPECT_EQ(copy->history_keys(), (std::vector<std::string>{"img"}));
  EXPECT_EQ(to_string(std::get<ImagePlan>(copy->obs_plans()[0]).source), "cam");
}

}  // namespace

namespace {

TEST(AdapterPlan, StateLayoutsGiveEachPartsWidthAndThePaddedWidth) {
  using korvex_adapters::testing::box;
  auto plan = resolver::resolve(
      env_tags(R"({"q":{"type":"state","role":"proprio/joint_pos"},"g":{"type":"state","role":"proprio/gripper"}})"),
      view(dict({{"q", box({7}, -1, 1)}, {"g", box({1}, 0, 1)}})), view(unbounded({0})),
      model_spec(
          R"({"s":{"type":"state","components":["proprio/joint_pos","proprio/gripper"],"pad_to":10},"t":[{"type":"state","components":["proprio/gripper",{"fill":0.5,"dim":2}]}]})"),
      false);
  ASSERT_TRUE(plan) << plan.error();
  const auto layouts = plan->state_layouts();
  ASSERT_EQ(layouts.size(), 2u);
  EXPECT_EQ(to_string(layouts[0].path), "s");
  EXPECT_EQ(layouts[0].part_widths, (std::vector<std::uint32_t>{7, 1}));
  // 7 + 1 gives 8, padded to 10; the part widths leave the padding out.
  EXPECT_EQ(layouts[0].width, 10u);
  EXPECT_EQ(to_string(layouts[1].path), "t[0]");
  // A fill takes its 2 dims as a part of its own, and without pad_to the width is the plain sum,
  // 3.
  EXPECT_EQ(layouts[1].part_widths, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(layouts[1].width, 3u);
}

}  // namespace
