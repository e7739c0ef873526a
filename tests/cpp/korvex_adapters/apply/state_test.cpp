/*
 * Runs apply_state on hand-built plans and compares the returned value, or the exact error text,
 * with what the plan should give. The helpers fit together through one key: obs_of stores the
 * input numbers under "q", from_q makes a piece that reads "q", and plan_of wraps pieces into a
 * plan whose path is "state". values_of turns a tensor or list result into plain doubles, so the
 * case tables can hold simple vectors.
 */
#include "korvex_adapters/apply/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvex_adapters::apply;
using korvex_adapters::NodePath;
using korvex_adapters::StatePiece;
using korvex_adapters::StatePlan;
using korvex_adapters::spec::Range;
using korvex_adapters::spec::RotationEncoding;

ObsMap obs_of(std::vector<double> values) {
  ValueList items;
  for (double v : values) items.push_back(Value::number(v));
  ObsMap obs;
  obs.emplace("q", Value::list(std::move(items)));
  return obs;
}

StatePiece from_q() {
  StatePiece p;
  p.source = NodePath().push_key("q");
  return p;
}

// The path shows up in error text, as in "state for 'state' has 4 dims". With the Float32 default,
// results are rounded to single precision before a test reads them back.
StatePlan plan_of(std::vector<StatePiece> pieces, korvex_spaces::DType dtype = korvex_spaces::DType::Float32) {
  StatePlan plan;
  plan.path = NodePath().push_key("state");
  plan.pieces = std::move(pieces);
  plan.dtype = dtype;
  return plan;
}

// A tensor is widened to doubles. Otherwise the value has to be a flat list of numbers, because
// as_list and as_number are dereferenced without a check.
std::vector<double> values_of(const Value& v) {
  if (const Tensor* t = v.as_tensor()) return to_f64_vec(*t);
  std::vector<double> out;
  for (const Value& item : *v.as_list()) out.push_back(*item.as_number());
  return out;
}

TEST(StateApplication, PiecesAreSlicedMappedScaledAndConcatenated) {
  struct Case {
    const char* name;
    StatePlan plan;
    std::vector<double> obs;
    std::vector<double> want;
  };
  StatePiece constant;
  // With no source, the fill is repeated dim times. The scale of 5 must not reach it: the wanted
  // result is 0.1 twice, not 0.5.
  constant.fill = 0.1, constant.dim = 2, constant.scale = 5;
  StatePiece sliced = from_q();
  // The two fields are start and width, not start and end: {1, 2} takes indices 1 and 2, so {1, 2,
  // 3, 4} gives {2, 3}.
  sliced.slice = korvex_adapters::StateSlice{1, 2};
  StatePiece tail = from_q();
  tail.slice = korvex_adapters::StateSlice{2, std::nullopt};
  StatePiece ranged = from_q();
  ranged.env_range = Range{-1, 1}, ranged.range = Range{0, 1};
  StatePiece same_range = from_q();
  same_range.env_range = same_range.range = Range{-1, 1};
  StatePiece both = from_q();
  // The range map has to run before scale and offset: 5 in [0, 10] becomes 0.5, then 0.5 * 2 + 1 =
  // 2. Scaling first would give 11, which maps to 1.1.
  both.env_range = Range{0, 10}, both.range = Range{0, 1}, both.scale = 2, both.offset = 1;
  StatePiece indexed = from_q();
  indexed.index = 1;
  StatePiece cut = from_q();
  // Without a slice, dim keeps the leading elements, here 7 and 8 of three.
  cut.dim = 2;
  StatePlan padded = plan_of({});
  padded.pad_to = 3;
  // Fractions such as 0.1f are written as floats because the comparison is exact: a Float32 result
  // widened back to double equals 0.1f, not 0.1.
  const Case cases[] = {
      {"empty", plan_of({}), {}, {}},
      {"padded", padded, {}, {0, 0, 0}},
      {"constant ignores scale", plan_of({constant}), {}, {0.1f, 0.1f}},
      {"slice with width", plan_of({sliced}), {1, 2, 3, 4}, {2, 3}},
      {"slice to the end", plan_of({tail}), {1, 2, 3, 4}, {3, 4}},
      {"range map", plan_of({ranged}), {-1, 0, 1}, {0, 0.5, 1}},
      {"equal ranges", plan_of({same_range}), {0.3}, {0.3f}},
      {"range then scale", plan_of({both}), {5}, {2}},
      {"index", plan_of({indexed}), {7, 8, 9}, {8}},
      {"dim", plan_of({cut}), {7, 8, 9}, {7, 8}},
      {"concatenated", plan_of({indexed, constant}), {7, 8}, {8, 0.1f, 0.1f}},
  };
  for (const auto& c : cases) {
    auto out = apply_state(c.plan, obs_of(c.obs));
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ(values_of(*out), c.want) << c.name;
    EXPECT_EQ(out->as_tensor()->dtype(), korvex_spaces::DType::Float32) << c.name;
  }
}

TEST(StateApplication, RotationsAreConvertedBetweenEncodings) {
  StatePiece rot = from_q();
  rot.env_encoding = RotationEncoding::QuatXyzw;
  rot.encoding = RotationEncoding::QuatWxyz;
  // Plain reordering to wxyz would give (-0.8, 0, 0, 0.6). The expected values have the opposite
  // sign, which is the same rotation with a non-negative w.
  auto out = apply_state(plan_of({rot}), obs_of({0, 0, 0.6, -0.8}));
  ASSERT_TRUE(out);
  const auto v = values_of(*out);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_NEAR(v[0], 0.8, 1e-6);
  EXPECT_NEAR(v[3], -0.6, 1e-6);
  auto bad = apply_state(plan_of({rot}), obs_of({0, 0, 1}));
  EXPECT_EQ(bad.error(), "expected 4-element quat_xyzw rotation, got shape (3,)");
}

TEST(StateApplication, DtypeReshapeAndContainer) {
  StatePiece all = from_q();
  StatePlan reshaped = plan_of({all});
  // The -1 is worked out from the element count: 6 / 2 = 3 rows.
  reshaped.reshape = std::vector<std::int64_t>{-1, 2};
  auto out = apply_state(reshaped, obs_of({1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->as_tensor()->shape(), (Tensor::Shape{3, 2}));

  StatePlan listed = plan_of({all});
  // The list result stays flat in spite of the 2x2 reshape, since values_of reads a number
  // straight from each item.
  listed.reshape = std::vector<std::int64_t>{2, 2};
  listed.container = korvex_adapters::spec::StateContainer::List;
  out = apply_state(listed, obs_of({1, 2, 3, 4}));
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->as_list());
  EXPECT_EQ(values_of(*out), (std::vector<double>{1, 2, 3, 4}));

  out = apply_state(plan_of({all}, korvex_spaces::DType::Float64), obs_of({0.5}));
  ASSERT_TRUE(out);
  EXPECT_EQ(values_of(*out), std::vector<double>{0.5});
  EXPECT_EQ(out->as_tensor()->dtype(), korvex_spaces::DType::Float64);
}

TEST(StateApplication, Failures) {
  StatePiece all = from_q();
  StatePiece window = from_q();
  // Start 3 plus width 4 ends at 7, past the 6 elements supplied.
  window.slice = korvex_adapters::StateSlice{3, 4};
  StatePiece past_end = from_q();
  // An open-ended slice has no width to report, so the message shows the start as both ends: [5,
  // 5).
  past_end.slice = korvex_adapters::StateSlice{5, std::nullopt};
  StatePiece missing_index = from_q();
  // An index past the end yields no elements rather than its own error; the mismatch with expect,
  // 0 against 1, is what gets reported.
  missing_index.index = 5, missing_index.expect = 1;
  StatePiece flat_range = from_q();
  // Mapping from 2..2 would divide by a zero width.
  flat_range.env_range = Range{2, 2}, flat_range.range = Range{0, 1};
  StatePlan pad = plan_of({all});
  // Padding can only lengthen the state. Four values against pad_to 3 is an error, not a cut.
  pad.pad_to = 3;
  // Resolution wrote the text for a dtype that names none.
  StatePlan misnamed = plan_of({all});
  misnamed.dtype_failure = "unsupported state dtype \"float\"";
  const auto with_reshape = [&](std::vector<std::int64_t> dims) {
    StatePlan p = plan_of({all});
    p.reshape = std::move(dims);
    return p;
  };
  struct Case {
    StatePlan plan;
    std::vector<double> obs;
    std::string want;
  };
  // The reshape rows cover sizes that cannot be worked out: 6 does not divide by 4, a 0 beside -1
  // leaves nothing to divide by, and 2^40 * 2^40 = 2^80 does not fit in 64 bits.
  const Case cases[] = {
      {plan_of({window}), {1, 2, 3, 4, 5, 6},
       "state layout field 'q' needs indices [3, 7) but the runtime observation has only 6 elements"},
      {plan_of({past_end}), {1, 2, 3},
       "state layout field 'q' needs indices [5, 5) but the runtime observation has only 3 elements"},
      {plan_of({missing_index}), {1, 2, 3}, "state piece 'q' resolved to 1 dims but the runtime observation yields 0"},
      {plan_of({flat_range}), {1}, "source range for an affine map has zero width"},
      {pad, {1, 2, 3, 4}, "state for 'state' has 4 dims, more than pad_to=3"},
      {misnamed, {1}, "unsupported state dtype \"float\""},
      {plan_of({all}, korvex_spaces::DType::Int32), {0.5}, "cannot cast non-integral value 0.5 to int32"},
      {with_reshape({-1, -1}), {1, 2}, "reshape allows at most one -1 dimension"},
      {with_reshape({-2}), {1, 2}, "invalid reshape dimension -2"},
      {with_reshape({-1, 4}), {1, 2, 3, 4, 5, 6}, "cannot reshape 6 elements into [-1, 4]"},
      {with_reshape({0, -1}), {1, 2}, "cannot reshape 2 elements into [0, -1]"},
      {with_reshape({3}), {1, 2}, "cannot reshape 2 elements into [3]"},
      {with_reshape({1ll << 40, 1ll << 40}), {1}, "reshape dimensions [1099511627776, 1099511627776] overflow"},
  };
  for (const auto& c : cases) {
    auto out = apply_state(c.plan, obs_of(c.obs));
    ASSERT_FALSE(out) << c.want;
    EXPECT_EQ(out.error(), c.want);
  }
}

}  // namespace
