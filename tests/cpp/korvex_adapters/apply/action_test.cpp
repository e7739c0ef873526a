/*
 * Runs transform_action on small hand-built plans and compares the resulting float vector, or the
 * error text, with fixed expectations. The run helper folds success and failure into one string,
 * so one table can hold both kinds of case. Segments add to the output in plan order, either a
 * slice of the model action or a constant fill, so the output width need not match the model
 * width.
 */
#include "korvex_adapters/apply/action.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace korvex_adapters::apply;
using korvex_adapters::ActionPlan;
using korvex_adapters::ActionSegment;
using korvex_adapters::SegmentFill;
using korvex_adapters::spec::Range;
using korvex_adapters::spec::RotationEncoding;

Value numbers(std::vector<double> xs) {
  ValueList items;
  for (double x : xs) items.push_back(Value::number(x));
  return Value::list(std::move(items));
}

ActionSegment slice(std::uint32_t start, std::uint32_t end) {
  ActionSegment s;
  s.start = start, s.end = end;
  return s;
}

ActionSegment fill(std::uint32_t width, double value) {
  ActionSegment s;
  s.fill = SegmentFill{width, value};
  return s;
}

ActionPlan plan_of(std::vector<ActionSegment> segments, std::uint32_t width = 3) {
  ActionPlan p;
  p.segments = std::move(segments);
  p.model_width = width;
  return p;
}

// Returns the error text, or an empty string on success; out is written only on success, so check
// the string before reading it.
std::string run(const ActionPlan& plan, const Value& action, std::vector<float>* out) {
  auto t = transform_action(plan, action);
  if (!t) return t.error();
  EXPECT_EQ(t->dtype(), korvex_spaces::DType::Float32);
  EXPECT_EQ(t->ndim(), 1U);
  *out = to_f32_vec(*t);
  return "";
}

TEST(ActionTransform, SegmentsMapTheModelActionToTheEnvironmentVector) {
  const Value base = numbers({0.0, 0.5, -1.0});
  const Value spread = numbers({0.0, 0.3, -2.0});

  ActionSegment ranged = slice(0, 3);
  ranged.model_range = Range{-1, 1}, ranged.env_range = Range{0, 10};
  ActionSegment model_range_only = slice(0, 3);
  model_range_only.model_range = Range{-1, 1};
  ActionSegment zero_width = slice(0, 3);
  zero_width.model_range = Range{1, 1}, zero_width.env_range = Range{0, 10};
  // The ends differ as doubles, but 1 + 1e-12 rounds to 1 in single precision, so the range must
  // be refused like a truly empty one.
  ActionSegment f32_zero_width = slice(0, 3);
  f32_zero_width.model_range = Range{1, 1 + 1e-12}, f32_zero_width.env_range = Range{0, 10};
  ActionSegment scaled = slice(0, 3);
  scaled.model_scale = 2;
  // The copy keeps the factor 2: 0.5 is doubled to 1, negated to -1, then the threshold is
  // subtracted, giving -1.5.
  ActionSegment model_side = scaled;
  model_side.model_invert = true, model_side.model_threshold = 0.5;
  ActionSegment env_side = slice(0, 3);
  env_side.env_scale = 3, env_side.env_invert = true, env_side.env_threshold = 1;
  // Pins the order of the steps: range map first, then model scale, invert and threshold, then the
  // same three for the environment. For 0.5 that runs 7.5, 15, -15, -15.5, -46.5, 46.5, 45.5.
  ActionSegment combined = model_side;
  combined.model_range = Range{-1, 1}, combined.env_range = Range{0, 10};
  combined.env_scale = 3, combined.env_invert = true, combined.env_threshold = 1;
  ActionSegment clipped = slice(0, 3);
  clipped.clip = Range{-0.5, 0.25};
  ActionSegment binary = slice(0, 3);
  binary.binary = true;
  // Plain binary gives the sign, and 0 stays 0. An input of 0.3 against a threshold of 0.3 yields
  // 1 on the environment side but 0 on the model side, so the two thresholds are not
  // interchangeable.
  ActionSegment binary_env = binary;
  binary_env.env_threshold = 0.3;
  ActionSegment binary_model = binary;
  binary_model.model_threshold = 0.3;
  // One radian about z becomes (0, 0, sin 0.5, cos 0.5), so this segment puts out four values from
  // three.
  ActionSegment rotation = slice(0, 3);
  rotation.model_encoding = RotationEncoding::AxisAngle, rotation.env_encoding = RotationEncoding::QuatXyzw;
  ActionSegment narrow_rotation = rotation;
  narrow_rotation.end = 2;
  // The plan's clip covers the whole output: the fill's 7.0 is cut to 0.75 and the slice's -1 is
  // raised to -0.5.
  ActionPlan plan_clipped = plan_of({fill(2, 7.0), slice(1, 3)});
  plan_clipped.clip = Range{-0.5, 0.75};

  struct Case {
    const char* name;
    ActionPlan plan;
    Value action;
    std::vector<float> want;
    std::string error;
  };
  const Case cases[] = {
      {"no options", plan_of({slice(0, 3)}), base, {0.0F, 0.5F, -1.0F}, ""},
      {"width mismatch", plan_of({slice(0, 3)}, 4), base, {}, "expected 4-dim model action, got shape (3,)"},
      {"range map", plan_of({ranged}), base, {5.0F, 7.5F, 0.0F}, ""},
      {"one range only", plan_of({model_range_only}), base, {0.0F, 0.5F, -1.0F}, ""},
      {"zero-width range", plan_of({zero_width}), base, {}, "source range for an affine map has zero width"},
      {"zero width in f32", plan_of({f32_zero_width}), base, {}, "source range for an affine map has zero width"},
      {"model scale", plan_of({scaled}), base, {0.0F, 1.0F, -2.0F}, ""},
      {"model side", plan_of({model_side}), base, {-0.5F, -1.5F, 1.5F}, ""},
      {"env side", plan_of({env_side}), base, {-1.0F, -2.5F, 2.0F}, ""},
      {"combined", plan_of({combined}), base, {30.5F, 45.5F, 0.5F}, ""},
      {"segment clip", plan_of({clipped}), base, {0.0F, 0.25F, -0.5F}, ""},
      {"binary", plan_of({binary}), spread, {0.0F, 1.0F, -1.0F}, ""},
      {"binary env threshold", plan_of({binary_env}), spread, {-1.0F, 1.0F, -1.0F}, ""},
      {"binary model threshold", plan_of({binary_model}), spread, {-1.0F, 0.0F, -1.0F}, ""},
      {"fill and slice", plan_of({fill(2, 0.1), slice(1, 3)}), base, {0.1F, 0.1F, 0.5F, -1.0F}, ""},
      {"plan clip covers fills", plan_clipped, base, {0.75F, 0.75F, 0.5F, -0.5F}, ""},
      {"reordered slices", plan_of({slice(2, 3), slice(0, 1)}), base, {-1.0F, 0.0F}, ""},
      {"rotation", plan_of({rotation}), numbers({0, 0, 1}), {0.0F, 0.0F, 0.47942555F, 0.87758255F}, ""},
      {"rotation width", plan_of({narrow_rotation}), base, {},
       "expected 3-element axis_angle rotation, got shape (2,)"},
      {"map with data", plan_of({slice(0, 3)}), Value::map({{"data", base}}), {0.0F, 0.5F, -1.0F}, ""},
      {"text action", plan_of({slice(0, 3)}), Value::text("go"), {}, "expected a numeric value, got text"},
  };
  for (const auto& c : cases) {
    std::vector<float> got;
    const std::string error = run(c.plan, c.action, &got);
    EXPECT_EQ(error, c.error) << c.name;
    if (!c.error.empty()) continue;
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << c.name << " [" << i << "]";
  }
}

// A clip must pass NaN on, not replace it with a bound; a binary output has no NaN and falls to
// -1.
TEST(ActionTransform, NanSurvivesClipsAndBecomesMinusOneWhenBinary) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ActionSegment clipped = slice(0, 1);
  clipped.clip = Range{-1, 1};
  ActionSegment binary = slice(0, 1);
  binary.binary = true;
  std::vector<float> got;
  ASSERT_EQ(run(plan_of({clipped, binary}, 1), numbers({nan}), &got), "");
  // Both segments read the same model value.
  ASSERT_EQ(got.size(), 2U);
  EXPECT_TRUE(std::isnan(got[0]));
  EXPECT_EQ(got[1], -1.0F);
}

// std::clamp is undefined when the lower bound exceeds the upper, so such a clip must be refused,
// on a segment and on the plan alike.
TEST(ActionTransform, ReversedClipIsAnErrorNotACrash) {
  ActionSegment reversed = slice(0, 3);
  reversed.clip = Range{1, -1};
  ActionPlan plan_reversed = plan_of({slice(0, 3)});
  plan_reversed.clip = Range{0.5, 0.25};
  const Value base = numbers({0.0, 0.5, -1.0});
  std::vector<float> got;
  EXPECT_EQ(run(plan_of({reversed}), base, &got), "action clip (1, -1) has its lower end above its upper end");
  EXPECT_EQ(run(plan_reversed, base, &got), "action clip (0.5, 0.25) has its lower end above its upper end");
}

// The action has the three values the plan asks for, so the width check passes and the segment's
// end needs a check of its own.
TEST(ActionTransform, SliceOutsideTheModelActionIsRefused) {
  std::vector<float> got;
  EXPECT_EQ(run(plan_of({slice(2, 5)}), numbers({0.0, 0.5, -1.0}), &got),
            "action segment [2, 5) lies outside the 3-dim model action");
}

}  // namespace
