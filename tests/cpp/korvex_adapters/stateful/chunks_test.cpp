/*
 * Checks both halves of action handling: split_chunk, which cuts a model's action chunk into one
 * value per step, and apply_actions, which turns one step's action into a value of the
 * environment's action space. Results and errors alike are flattened to strings, so one expected
 * string per table row covers success and failure. The plans pass numbers through unchanged, which
 * leaves the conversion to the space, and the host's repack before it, as the things being tested.
 */
#include "korvex_adapters/stateful/chunks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace korvex_adapters::apply;
using korvex_adapters::ActionPlan;
using korvex_adapters::ActionSegment;
using korvex_adapters::ResolvedAdapter;
using korvex_adapters::stateful::apply_actions;
using korvex_adapters::stateful::split_chunk;
namespace ks = korvex_spaces;

// Copies the floats into a byte buffer, since from_vec takes raw bytes. The number of floats must
// equal the product of the shape, for example 18 for {3, 6}; an empty shape is a scalar and takes
// one float.
Tensor f32_tensor(std::vector<float> xs, std::vector<std::int64_t> shape) {
  std::vector<std::uint8_t> bytes(xs.size() * sizeof(float));
  // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), xs.data(), bytes.size());
  return *Tensor::from_vec(std::move(bytes), std::move(shape), ks::DType::Float32);
}

Value numbers(std::vector<double> xs) {
  ValueList items;
  for (double x : xs) items.push_back(Value::number(x));
  return Value::list(std::move(items));
}

// Joins the steps with " | ". A tensor is shown by its shape, so a {4, 7} chunk reads as
// "shape[7,]" four times. A tensor inside a map is shown by its first dimension alone, and needs
// at least one, because at(0) throws on a scalar's empty shape.
std::string describe_steps(const tl::expected<std::vector<Value>, std::string>& steps) {
  if (!steps) return steps.error();
  std::string out;
  for (const auto& s : *steps) {
    if (!out.empty()) out += " | ";
    if (const Tensor* t = s.as_tensor()) {
      out += "shape[";
      for (auto d : t->shape()) out += std::to_string(d) + ",";
      out += "]";
    } else if (const ValueMap* m = s.as_map()) {
      out += "{";
      for (const auto& [k, v] : *m)
        out += k + ":" + (v.as_tensor() ? "tensor" + std::to_string(v.as_tensor()->shape().at(0)) : debug_string(v)) +
               ",";
      out += "}";
    } else {
      out += debug_string(s);
    }
  }
  return out;
}

TEST(ActionChunks, SplitAlongTheHorizon) {
  // Horizon 3, width 6. The other fields of a map must have the same horizon: three numbers in
  // "grip" match it, while a {2, 1} tensor gives the "3 vs 2" error.
  const Tensor arm = f32_tensor(std::vector<float>(18, 0.0F), {3, 6});
  struct Case {
    const char* name;
    Value chunk;
    std::string want;
  };
  // A scalar tensor, a number and a text have no axis to split, so each comes back as a single
  // step. An empty map gives no steps; one step holding an empty map would read "{}" instead.
  const Case cases[] = {
      {"tensor", Value::tensor(f32_tensor(std::vector<float>(28, 1.0F), {4, 7})),
       "shape[7,] | shape[7,] | shape[7,] | shape[7,]"},
      {"scalar tensor", Value::tensor(f32_tensor({2.0F}, {})), "shape[]"},
      {"map", Value::map({{"arm", Value::tensor(arm)}, {"grip", numbers({1, 2, 3})}}),
       "{arm:tensor6,grip:Number(1.0),} | {arm:tensor6,grip:Number(2.0),} | {arm:tensor6,grip:Number(3.0),}"},
      {"map horizons disagree",
       Value::map({{"arm", Value::tensor(arm)}, {"grip", Value::tensor(f32_tensor({0, 0}, {2, 1}))}}),
       "action chunk fields disagree on horizon: 3 vs 2"},
      {"empty map", Value::map({}), ""},
      {"number", Value::number(4), "Number(4.0)"},
      {"text", Value::text("go"), R"(Text("go"))"},
      {"list", numbers({1, 2}), "Number(1.0) | Number(2.0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_steps(split_chunk(c.chunk)), c.want) << c.name;
}

// One segment ending at the full width, with the other settings left at their defaults, so the
// action's values come out as they went in. Width 0 adds no segment, which lets an empty action
// get as far as the conversion to the space.
ResolvedAdapter identity_plan(std::uint32_t width) {
  ActionPlan plan;
  plan.model_width = width;
  if (width > 0) {
    ActionSegment s;
    s.end = width;
    plan.segments.push_back(s);
  }
  return ResolvedAdapter({}, plan, {}, {}, {});
}

ks::SpaceSpec box_i32(ks::Shape shape) {
  return ks::SpaceSpec(std::move(shape), ks::DType::Int32, ks::BoxSpec{ks::BoxBounds()});
}

// Gives the tensor, discrete, bits and multi kinds their own wording, so the expected text pins
// the kind as well as the numbers. Tensor elements are cut to whole numbers, so use it for
// integral tensors: 1.5 would show as 1.
std::string show(const ks::SpaceValue& v) {
  switch (v.kind()) {
    case ks::SpaceValue::Kind::Tensor: {
      const auto& t = std::get<Tensor>(v.value);
      std::string out = std::string(ks::display_name(t.dtype())) + "[";
      for (double x : to_f64_vec(t)) out += std::to_string(static_cast<long long>(x)) + ",";
      return out + "]";
    }
    case ks::SpaceValue::Kind::Discrete:
      return "discrete " + std::to_string(std::get<std::int64_t>(v.value));
    case ks::SpaceValue::Kind::MultiBinary: {
      std::string out = "bits ";
      for (auto b : std::get<ks::Bytes>(v.value)) out += std::to_string(b);
      return out;
    }
    case ks::SpaceValue::Kind::MultiDiscrete: {
      std::string out = "multi ";
      for (auto n : std::get<std::vector<std::int64_t>>(v.value)) out += std::to_string(n) + ",";
      return out;
    }
    default:
      return "other";
  }
}

TEST(ActionChunks, StepsBecomeValuesOfTheActionSpace) {
  const ks::SpaceSpec discrete({}, ks::DType::Int64, ks::DiscreteSpec{10, 0});
  const ks::SpaceSpec multi_binary({4}, ks::DType::Int8, ks::MultiBinarySpec{});
  const ks::SpaceSpec multi_discrete({2}, ks::DType::Int64, ks::MultiDiscreteSpec{{5, 5}});
  const ks::SpaceSpec text({}, ks::DType::Unspecified, ks::TextSpec{0, 8, ""});
  const ks::SpaceSpec dict({}, ks::DType::Unspecified, ks::DictSpec{});
  const ks::SpaceSpec tuple({}, ks::DType::Unspecified, ks::TupleSpec{});
  // Has no spec at all, so there is no kind of value to convert to.
  const ks::SpaceSpec missing({}, ks::DType::Unspecified, std::nullopt);
  struct Case {
    const char* name;
    ks::SpaceSpec space;
    std::vector<double> action;
    std::string want;
  };
  // Discrete reads the first element and ignores the rest, so {3, 9} gives 3. A value of 1e30 is
  // integral but beyond int64, so it is clamped to 9223372036854775807. For multi binary, 0.2 and
  // -3 set their bits while -0.0 counts as zero, so {0, -0.0, 0.2, -3} gives 0011.
  const Case cases[] = {
      {"box int32", box_i32({2}), {1, 2}, "int32[1,2,]"},
      {"box non-integral", box_i32({2}), {1.5, 2}, "cannot cast non-integral value 1.5 to int32"},
      {"box reshape", box_i32({3}), {1, 2}, "action reshape: cannot reshape 2 elements into 3"},
      {"discrete", discrete, {3}, "discrete 3"},
      {"discrete takes the first", discrete, {3, 9}, "discrete 3"},
      {"discrete fraction", discrete, {2.5}, "Discrete action must be an integer, got 2.5"},
      {"discrete empty", discrete, {}, "Discrete action produced an empty vector"},
      {"discrete saturates", discrete, {1e30}, "discrete 9223372036854775807"},
      {"multi binary", multi_binary, {0, -0.0, 0.2, -3}, "bits 0011"},
      {"multi discrete", multi_discrete, {1, 4}, "multi 1,4,"},
      {"multi discrete fraction", multi_discrete, {1, 0.5}, "MultiDiscrete action must be an integer, got 0.5"},
      {"text", text, {1}, "a resolved adapter cannot produce a text/dict/tuple action"},
      {"dict", dict, {1}, "a resolved adapter cannot produce a text/dict/tuple action"},
      {"tuple", tuple, {1}, "a resolved adapter cannot produce a text/dict/tuple action"},
      {"missing", missing, {1}, "action space spec is missing"},
  };
  for (const auto& c : cases) {
    // Built anew for each row to match the action's length, so that a width mismatch cannot hide
    // the conversion under test.
    const auto plan = identity_plan(static_cast<std::uint32_t>(c.action.size()));
    auto got = apply_actions(plan, numbers(c.action), c.space, NoEncodings{});
    EXPECT_EQ(got ? show(*got) : got.error(), c.want) << c.name;
  }
}

// Replaces the action with a fixed one, or refuses it.
class Repack final : public EncodingTransform {
 public:
  explicit Repack(bool refuse) : refuse_(refuse) {}
  // Both repack methods return no value on success and the error text on failure.
  std::optional<std::string> repack_obs(Value&) const override { return std::nullopt; }
  std::optional<std::string> repack_action(Value& action) const override {
    if (refuse_) return std::string("cannot repack");
    // Written through the reference, so the caller goes on with {7} and not with the action it
    // passed in.
    action = numbers({7});
    return std::nullopt;
  }

 private:
  bool refuse_;
};

TEST(ActionChunks, TheHostRepacksTheActionBeforeTheTransform) {
  const ks::SpaceSpec discrete({}, ks::DType::Int64, ks::DiscreteSpec{10, 0});
  const auto plan = identity_plan(1);
  // A text is not a vector of numbers; it ends as 7 because the repack swaps in {7} before the
  // plan reads the action.
  auto got = apply_actions(plan, Value::text("raw"), discrete, Repack(false));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(show(*got), "discrete 7");
  auto refused = apply_actions(plan, numbers({1}), discrete, Repack(true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot repack");
}

}  // namespace
