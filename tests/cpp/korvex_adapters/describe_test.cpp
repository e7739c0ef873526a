/*
 * Pins the exact text that describes a resolved adapter, and the advisories derived from it. The
 * first test goes through resolver::resolve from JSON specs; the others fill in plan structs by
 * hand and pass them to ResolvedAdapter, so one rendering rule can be tested at a time.
 * Observation plans print first, then the action, then dropped items if there are some. Because
 * whole strings are compared, a change in wording, order or spacing breaks these tests.
 */
#include "korvex_adapters/describe.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "korvex_adapters/resolver/resolve.hpp"
#include "korvex_adapters/test_fixtures.hpp"

namespace {

using namespace korvex_adapters;
using namespace korvex_adapters::testing;

// An empty path used as the base for the others. It is const, so push_key leaves it unchanged and
// it can be reused freely.
const NodePath kRoot;

TEST(Describe, TheExamplePlanByteForByte) {
  const auto tags = env_tags(
      R"({"cam":{"type":"image","role":"image/primary"},"joints":{"type":"state","role":"proprio/joint_pos"},"eef_pos":{"type":"state","role":"proprio/eef_pos","range":[0,1]}})",
      R"([{"role":"action/eef_pos","dim":3,"frame":"world","reference":"current"},{"role":"action/gripper","dim":1,"binary":true}])");
  // The state adds up to 7 + 2 + 3 = 12 values and is then padded to 16. The environment has no
  // "x/pad" role, but the component is optional, so it becomes zeros(2) instead of an error.
  const auto model = model_spec(
      R"({"image":{"type":"image","role":"image/primary","height":224,"width":224,"normalize":true,"dtype":"float32","layout":"chw"},
          "state":{"type":"state","pad_to":16,"components":[{"role":"proprio/joint_pos","dim":7},{"role":"x/pad","optional":true,"dim":2},{"role":"proprio/eef_pos","range":[-1,1]}]}})",
      R"([{"role":"action/eef_pos","dim":3,"frame":"world","reference":"current"},{"role":"action/gripper","dim":1}])");
  // The action space has 4 values, matching the 3 position dims plus 1 gripper dim; they print as
  // model[0:3] and model[3:4].
  auto plan = resolver::resolve(tags,
                                view(dict({{"cam", camera(448, 448)}, {"joints", unbounded({7})}, {"eef_pos", unbounded({3})}})),
                                view(unbounded({4})), model, false);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->describe(),
            "observation:\n"
            "  \"image\" <- image \"cam\" (resize 224x224 (bilinear), normalize /255, float32, hwc->chw)\n"
            "  \"state\" <- concat(joints[:7], zeros(2), eef_pos (range (0.0, 1.0)->(-1.0, 1.0))), pad to 16)\n"
            "action:\n"
            "  \"action/eef_pos\" <- model[0:3]@world~current\n"
            "  \"action/gripper\" <- model[3:4] (sign)");
}

TEST(Describe, ImageSteps) {
  // The edit function runs on a plan that already has defaults, so a row states only what differs
  // from the plain case.
  const struct Case {
    std::string name;
    std::function<void(ImagePlan&)> edit;
    std::string expected;
  } cases[] = {
      {"plain", [](ImagePlan&) {}, "\"<root>\" <- image \"cam\" (uint8)"},
      {"every step", [](ImagePlan& p) {
         p.render = spec::Pair{480, 640};
         p.env_layout = spec::ImageLayout::Chw;
         p.flip = true;
         p.jpeg_quality = 90;
         // The crop prints both numbers: side 0.8 as the zoom and area 0.64 as the percentage,
         // where 0.8 * 0.8 = 0.64.
         p.crop = ImageCrop{CropKind::Area, 0.64, 0.8, false, std::nullopt};
         p.target = spec::Pair{224, 224};
         p.bgr = true;
         p.normalize = spec::Range{-1, 1};
         // The image is worked on as hwc, so a chw layout on both sides prints two conversions,
         // chw->hwc near the start and hwc->chw after the dtype.
         p.layout = spec::ImageLayout::Chw;
         p.lead_dims = 1;
         p.stack = 4;
         // The stack is shown only when offsets are set; a later row with stack 4 alone prints
         // nothing for it.
         p.offsets = std::vector<std::int32_t>{-3, -2, -1, 0};
         p.stack_pad = spec::StackPad::Black;
       },
       "\"<root>\" <- image \"cam\" (render 480x640, chw->hwc, flip 180, jpeg q90, zoom 0.800 (crop 64.0% area), "
       "resize 224x224 (bilinear), bgr, normalize [-1, 1], uint8, hwc->chw, +1 lead dims, stack 4 @[-3,-2,-1,0], pad "
       "black)"},
      {"slice crop with its size", [](ImagePlan& p) { p.crop = ImageCrop{CropKind::Side, 0, 0.5, true, spec::Pair{240, 320}}; },
       "\"<root>\" <- image \"cam\" (crop 0.500 (slice) -> 240x320, uint8)"},
      {"stack without offsets shows nothing", [](ImagePlan& p) { p.stack = 4; }, "\"<root>\" <- image \"cam\" (uint8)"},
      {"normalize to the unit range", [](ImagePlan& p) { p.normalize = spec::Range{0, 1}; },
       "\"<root>\" <- image \"cam\" (normalize /255, uint8)"},
      {"blank", [](ImagePlan& p) { p.blank = BlankFrame{84, 84, 3}; }, "\"<root>\" <- zeros(84x84x3)"},
  };
  for (const Case& c : cases) {
    // The path is left empty, which is why the expected lines start with "<root>". A blank frame
    // replaces the whole description, so its row shows neither the source nor the dtype set here.
    ImagePlan p;
    p.source = kRoot.push_key("cam");
    p.resample = korvex_adapters::spec::Resample::Bilinear;
    p.dtype = korvex_spaces::DType::Uint8;
    c.edit(p);
    // The "action:" heading prints even for an empty action, with no newline after it.
    const std::string text = describe_adapter(ResolvedAdapter({p}, {}, {}, {}, {}));
    EXPECT_EQ(text, "observation:\n  " + c.expected + "\naction:") << c.name;
  }
}

TEST(Describe, StateParts) {
  auto piece = [](std::function<void(StatePiece&)> edit) {
    StatePiece p;
    // A source with two keys prints joined by a dot, as obs.q. Rows that describe a constant reset
    // the source to the root.
    p.source = kRoot.push_key("obs").push_key("q");
    edit(p);
    return p;
  };
  // A filled piece prints as zeros or fill when marked absent, and as const otherwise. A slice {7,
  // 2} prints as [7:9], with [:1] added only when dim is below the width, while an index hides dim
  // altogether. A range needs both sides to appear. An offset that is set prints even when it is
  // 0.0, so being set and being zero are different states.
  const struct Case {
    StatePiece piece;
    std::string expected;
  } cases[] = {
      {piece([](StatePiece& p) { p.fill = 0.0, p.dim = 3, p.absent = true, p.source = kRoot; }), "zeros(3)"},
      {piece([](StatePiece& p) { p.fill = 0.5, p.dim = 3, p.absent = true, p.source = kRoot; }), "fill(3)=0.5"},
      {piece([](StatePiece& p) { p.fill = 0.0, p.dim = 3, p.source = kRoot; }), "const(3)=0.0"},
      {piece([](StatePiece& p) { p.fill = 1e-7, p.dim = 1, p.source = kRoot; }), "const(1)=1e-7"},
      {piece([](StatePiece& p) { p.slice = StateSlice{7, 2}, p.dim = 2; }), "obs.q[7:9]"},
      {piece([](StatePiece& p) { p.slice = StateSlice{7, 2}, p.dim = 1; }), "obs.q[7:9][:1]"},
      {piece([](StatePiece& p) { p.index = 2, p.dim = 5; }), "obs.q[2]"},
      {piece([](StatePiece& p) {
         p.env_encoding = spec::RotationEncoding::QuatXyzw, p.encoding = spec::RotationEncoding::Rot6d;
       }),
       "obs.q (quat_xyzw->rot6d)"},
      {piece([](StatePiece& p) { p.env_range = spec::Range{0, 2}, p.range = spec::Range{-1, 1}; }),
       "obs.q (range (0.0, 2.0)->(-1.0, 1.0))"},
      {piece([](StatePiece& p) { p.range = spec::Range{-1, 1}; }), "obs.q"},
      {piece([](StatePiece& p) { p.scale = 2, p.offset = 0.5; }), "obs.q (*2.0 +0.5)"},
      {piece([](StatePiece& p) { p.offset = -1; }), "obs.q (-1.0)"},
      {piece([](StatePiece& p) { p.scale = 0.5; }), "obs.q (*0.5)"},
      {piece([](StatePiece& p) { p.offset = 0.0; }), "obs.q (+0.0)"},
      {piece([](StatePiece& p) { p.frame = "world"; }), "obs.q@world"},
  };
  for (const Case& c : cases) {
    StatePlan plan;
    plan.path = kRoot.push_key("s");
    plan.pieces = {c.piece};
    const std::string text = describe_adapter(ResolvedAdapter({plan}, {}, {}, {}, {}));
    EXPECT_EQ(text, "observation:\n  \"s\" <- concat(" + c.expected + ")\naction:");
  }
}

TEST(Describe, TextCustomActionAndDropped) {
  TextPlan bound{kRoot.push_key("t"), kRoot.push_key("task"), std::nullopt, spec::TextContainer::Str};
  // The quotes inside the fill must come out escaped, because the text itself is printed in
  // quotes.
  TextPlan filled{kRoot.push_key("u"), std::nullopt, "pick \"it\"", spec::TextContainer::List};
  // Only the label "[0]" and the words "custom transform" are printed; "pkg:fn" does not appear.
  CustomPlan custom{kRoot.push_index(0), "[0]", "pkg:fn"};
  ActionPlan action;
  action.clip = spec::Range{-1, 1};
  // A filled segment without a role prints as opaque with its width. One with a role prints the
  // role and says that the model did not output it.
  ActionSegment opaque;
  opaque.fill = SegmentFill{2, 0.25};
  ActionSegment optional;
  optional.fill = SegmentFill{1, 1};
  optional.role = "action/gripper";
  ActionSegment full;
  full.role = "x/r";
  full.start = 0, full.end = 4;
  // Actions convert from model to environment, the reverse of state pieces, so the model's
  // encoding and range stand on the left of the arrows.
  full.model_encoding = spec::RotationEncoding::QuatXyzw;
  full.env_encoding = spec::RotationEncoding::AxisAngle;
  full.model_range = spec::Range{0, 1};
  full.env_range = spec::Range{-1, 1};
  full.env_scale = 0.5;
  full.env_invert = true;
  // The threshold prints negated, as (-0.25), after the scale and the inversion and before the
  // sign step.
  full.env_threshold = 0.25;
  full.binary = true;
  full.frame = "world";
  full.reference = "target";
  full.model_scale = 9;  // the model side's scale is not shown
  action.segments = {opaque, optional, full};
  const ResolvedAdapter plan({bound, filled, custom}, action, {},
                             {Advisory::info("env feature x"), Advisory::info("model declares y")}, {});
  EXPECT_EQ(plan.describe(),
            "observation:\n"
            "  \"t\" <- text \"task\"\n"
            "  \"u\" <- text fill \"pick \\\"it\\\"\"\n"
            "  \"[0]\" <- custom transform\n"
            "action:\n"
            "  (opaque 2d) <- fill 0.25\n"
            "  \"action/gripper\" <- fill 1 (1d; model did not output this optional role)\n"
            "  \"x/r\" <- model[0:4] (quat_xyzw->axis_angle) (range (0.0, 1.0)->(-1.0, 1.0)) (*0.5) (invert) (-0.25) "
            "(sign)@world~target\n"
            "  clip to (-1.0, 1.0)\n"
            "dropped:\n"
            "  env feature x\n"
            "  model declares y");
  // With nothing dropped, that heading disappears, while the other two stay.
  EXPECT_EQ(ResolvedAdapter({}, {}, {}, {}, {}).describe(), "observation:\naction:");
}

TEST(Describe, DerivedAdvisories) {
  ImagePlan blank;
  blank.path = kRoot.push_key("a");
  blank.blank = BlankFrame{1, 1, 1};
  ImagePlan crop;
  crop.path = kRoot.push_key("b");
  crop.target = spec::Pair{2, 2};
  crop.fit = spec::FitMode::Crop;
  // The copies keep the 2x2 target of crop, so only the fit mode differs between the three plans.
  ImagePlan pad = crop;
  pad.path = kRoot.push_key("c");
  pad.fit = spec::FitMode::Pad;
  ImagePlan stretch = crop;
  // Stretching keeps the whole picture and adds no borders, so no advisory is expected.
  stretch.fit = spec::FitMode::Stretch;
  ImagePlan untargeted;
  // Without a target size the crop fit has no effect to report, and this plan adds no advisory
  // either.
  untargeted.fit = spec::FitMode::Crop;
  StatePlan state;
  state.path = kRoot.push_key("s");
  StatePiece absent;
  absent.fill = 0.5, absent.absent = true, absent.dim = 3;
  StatePiece constant;
  constant.fill = 0.0, constant.dim = 3;
  // Only the two pieces marked absent are counted; the constant between them is a deliberate
  // value.
  state.pieces = {absent, constant, absent};
  ActionPlan action;
  ActionSegment optional;
  optional.fill = SegmentFill{2, 0.5};
  optional.role = "action/gripper";
  ActionSegment opaque;
  opaque.fill = SegmentFill{1, 0};
  // The segment without a role adds no advisory; the one with a role does.
  action.segments = {opaque, optional};
  const ResolvedAdapter plan({state, blank, crop, pad, stretch, untargeted}, action, {},
                             {Advisory::info("dropped")}, {Advisory::caution("stored")});
  std::vector<std::pair<std::string, Severity>> got;
  for (const auto& a : plan.advisories()) got.emplace_back(a.message, a.severity);
  // The order is part of the check: dropped items, then stored advisories, then those derived from
  // the observation plans in plan order, and the action's last.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, Severity>>{
                     {"dropped", Severity::Info},
                     {"stored", Severity::Caution},
                     {"state \"s\": 2 component(s) zero-filled for an absent env role", Severity::Caution},
                     {"image \"a\": the env provides no source camera; using a blank (zero) frame", Severity::Caution},
                     {"image \"b\": aspect crop drops edge pixels", Severity::Info},
                     {"image \"c\": aspect pad adds letterbox borders", Severity::Info},
                     {"action \"action/gripper\": the model does not output this optional role; fabricating 2 dim(s) "
                      "of 0.5",
                      Severity::Caution},
                 }));
  EXPECT_TRUE(ResolvedAdapter({}, {}, {}, {}, {}).advisories().empty());
}

}  // namespace
