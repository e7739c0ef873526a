/*
 * Checks the conversion of space specs, environment contracts and metadata between the in-memory
 * `ks` types and their protobuf messages. Many tests convert a value to a message and back and
 * compare the two; others alter the message or build it by hand and pin the exact error text,
 * which also fixes the order of the checks. Reading a spec or contract gives a result that must be
 * tested before it is dereferenced, while reading metadata gives a plain value. The tests share no
 * state.
 */
#include "korvex_grpc/wire/spec.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvex_grpc/wire_test_support.hpp"

namespace korvex_grpc::wire {
namespace {

using namespace testing;
using ks::BoxBounds;
using ks::DType;

// ---- space specs ------------------------------------------------------------

TEST(WireSpec, EveryKindSurvivesARoundTrip) {
  // Only bounds that keep their form belong here, since the loop compares whole specs. `Uniform`
  // on an integer dtype would come back as `TypedUniform` and fail. The float bounds are exact in
  // their dtype, for example 0.5 in Float16, so rounding cannot disturb the comparison.
  std::vector<ks::SpaceSpec> specs = {
      box_f32({2, 3}),
      box({4}, DType::Float64, BoxBounds::Elementwise{{-1, -2, -3, -4}, {1, 2, 3, 4}}),
      box({2}, DType::Float16, BoxBounds::Uniform{-0.5, 0.5}),
      box({3}, DType::Uint8, BoxBounds::Unbounded{true}),
      box({3}, DType::Float32, BoxBounds::Unbounded{false}),
      box({1}, DType::Int32, BoxBounds::TypedUniform{vec_of({0xFF, 0xFF, 0xFF, 0xFF}), vec_of({5, 0, 0, 0})}),
      box({2}, DType::Uint8, BoxBounds::TypedElementwise{vec_of({0, 1}), vec_of({9, 200})}),
      box({2}, DType::Bool, BoxBounds::TypedUniform{vec_of({0}), vec_of({1})}),
      discrete(5, -2),
      discrete(3, 0, DType::Uint8),
      multi_binary({2, 2}),
      multi_discrete({3, 4, 5}, DType::Int32),
      text(1, 8, "abc"),
      dict({{"b", discrete(2)}, {"a", tuple({text(), box_f32({1})})}}),
      tuple({}),
      dict({}),
      tuple({dict({{"x", multi_binary({3})}}), tuple({discrete(7)})}),
  };
  for (const auto& spec : specs) {
    auto back = space_spec_from_proto(space_spec_to_proto(spec));
    ASSERT_TRUE(back) << shown(back.error());
    EXPECT_EQ(*back, spec);
  }
}

TEST(WireSpec, FloatUniformBoundsTravelAsElementsOfTheDtype) {
  auto msg = space_spec_to_proto(box_f32({2}, -1.0, 1.0));
  ASSERT_TRUE(msg.box().has_uniform());
  EXPECT_EQ(msg.box().uniform().low(), bytes_of({0x00, 0x00, 0x80, 0xBF}));
  EXPECT_EQ(msg.box().uniform().high(), bytes_of({0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(msg.dtype(), korvex::spaces::v1::DTYPE_FLOAT32);
  EXPECT_EQ(msg.shape_size(), 1);
}

TEST(WireSpec, FloatBoundsOnAnIntegerBoxComeBackTyped) {
  // Fractions are cut off toward zero before the bounds are written: -1.5 becomes -1, four 0xFF
  // bytes in Int32, and 300.7 becomes 300, or 0x12C, stored as 2C 01 00 00.
  auto msg = space_spec_to_proto(box({2}, DType::Int32, BoxBounds::Uniform{-1.5, 300.7}));
  EXPECT_EQ(msg.box().uniform().low(), bytes_of({0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(msg.box().uniform().high(), bytes_of({0x2C, 0x01, 0x00, 0x00}));
  // Nothing in the message tells that the bounds began as floats, so an integer box reads back as
  // `TypedUniform` and does not equal the spec that was sent.
  auto back = space_spec_from_proto(msg);
  ASSERT_TRUE(back) << shown(back.error());
  EXPECT_EQ(back->as_box()->bounds,
            BoxBounds(BoxBounds::TypedUniform{vec_of({0xFF, 0xFF, 0xFF, 0xFF}), vec_of({0x2C, 0x01, 0, 0})}));

  // Out-of-range bounds are clamped, not wrapped: -5 goes to 0, and 1000 to 255, where wrapping
  // would have given 0xE8.
  auto u8 = space_spec_to_proto(box({1}, DType::Uint8, BoxBounds::Uniform{-5, 1000}));
  EXPECT_EQ(u8.box().uniform().low(), bytes_of({0x00}));
  EXPECT_EQ(u8.box().uniform().high(), bytes_of({0xFF}));
}

TEST(WireSpec, ElementwiseFloatBoundsAreCutIntoElements) {
  auto spec = box({2, 2}, DType::Float32, BoxBounds::Elementwise{{0, -1, -2.5, 4}, {1, 0, 2.5, 8}});
  auto msg = space_spec_to_proto(spec);
  EXPECT_EQ(msg.box().elementwise().low().size(), 16u);
  auto back = space_spec_from_proto(msg);
  ASSERT_TRUE(back) << shown(back.error());
  EXPECT_EQ(*back, spec);
}

TEST(WireSpec, UnboundedFalseIsCarriedAsSent) {
  auto msg = space_spec_to_proto(box({1}, DType::Float32, BoxBounds::Unbounded{false}));
  // The oneof case is checked first because `unbounded()` also returns false when that member is
  // not set, so the value alone would prove nothing.
  ASSERT_EQ(msg.box().bounds_case(), korvex::spaces::v1::BoxSpec::kUnbounded);
  EXPECT_FALSE(msg.box().unbounded());
  auto back = space_spec_from_proto(msg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_box()->bounds, BoxBounds(BoxBounds::Unbounded{false}));
}

TEST(WireSpec, EncodesFloatBoundsByTheDtypeRules) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    DType dtype;
    double value;
    ks::Bytes expected;
  };
  // Bool maps a non-zero value to 1, NaN included. Integer dtypes cut off the fraction and clamp:
  // -3.9 gives -3 (0xFD) in Int8, and 40000 gives 32767 in Int16, stored as FF 7F. NaN becomes 0
  // in Uint8. Float16 ends at 65504 (0x7BFF), and 1e300 turns into infinity (0x7C00) instead of
  // being clamped. An unspecified dtype is written like Float64, as the last two rows show.
  const Case cases[] = {
      {DType::Bool, 0.0, vec_of({0})},
      {DType::Bool, -0.25, vec_of({1})},
      {DType::Bool, nan, vec_of({1})},
      {DType::Uint8, 255.9, vec_of({0xFF})},
      {DType::Uint8, nan, vec_of({0})},
      {DType::Uint16, -1.0, vec_of({0, 0})},
      {DType::Uint16, 70000.0, vec_of({0xFF, 0xFF})},
      {DType::Int8, -1e9, vec_of({0x80})},
      {DType::Int8, -3.9, vec_of({0xFD})},
      {DType::Int16, 40000.0, vec_of({0xFF, 0x7F})},
      {DType::Uint32, 4294967296.0, vec_of({0xFF, 0xFF, 0xFF, 0xFF})},
      {DType::Uint64, inf, vec_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {DType::Uint64, -inf, vec_of({0, 0, 0, 0, 0, 0, 0, 0})},
      {DType::Int64, 1e300, vec_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
      {DType::Int64, -1e300, vec_of({0, 0, 0, 0, 0, 0, 0, 0x80})},
      {DType::Float16, 65504.0, vec_of({0xFF, 0x7B})},
      {DType::Float16, 1e300, vec_of({0x00, 0x7C})},
      {DType::Float32, 1.0, vec_of({0x00, 0x00, 0x80, 0x3F})},
      {DType::Float64, -2.0, vec_of({0, 0, 0, 0, 0, 0, 0, 0xC0})},
      {DType::Unspecified, -2.0, vec_of({0, 0, 0, 0, 0, 0, 0, 0xC0})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_float_bound(c.dtype, c.value), c.expected) << ks::debug_name(c.dtype) << " " << c.value;
  }
}

TEST(WireSpec, DecodesFloatBoundsOfEachFloatWidth) {
  EXPECT_EQ(decode_float_bound(vec_of({0x00, 0x3C}), DType::Float16), 1.0);
  // Decoding reads the leading element and does not fail on a wrong length: the extra 0x99 is
  // ignored, and two bytes, too few for Float32, give NaN below. A caller that needs an exact
  // length must check it itself.
  EXPECT_EQ(decode_float_bound(vec_of({0x00, 0x00, 0x80, 0xBF, 0x99}), DType::Float32), -1.0);
  EXPECT_EQ(decode_float_bound(vec_of({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}), DType::Float64), 1.0);
  EXPECT_TRUE(std::isnan(decode_float_bound(vec_of({0, 0}), DType::Float32)));
}

// Builds a wire spec and lets a case damage it.
korvex::spaces::v1::SpaceSpec wire_box(std::vector<std::int64_t> shape, int dtype) {
  korvex::spaces::v1::SpaceSpec msg;
  for (auto d : shape) msg.add_shape(d);
  msg.set_dtype(static_cast<korvex::spaces::v1::DType>(dtype));
  // Selects the box kind but leaves its bounds unset. The `no bounds` case relies on that; other
  // cases add bounds or fail on the dtype first.
  msg.mutable_box();
  return msg;
}

TEST(WireSpec, RefusesMalformedSpecsWithTheirTexts) {
  using Msg = korvex::spaces::v1::SpaceSpec;
  struct Case {
    const char* name;
    Msg msg;
    std::string expected;
  };
  auto uniform = [](Msg m, std::string low, std::string high) {
    m.mutable_box()->mutable_uniform()->set_low(low);
    m.mutable_box()->mutable_uniform()->set_high(high);
    return m;
  };
  auto elementwise = [](Msg m, std::string low, std::string high) {
    m.mutable_box()->mutable_elementwise()->set_low(low);
    m.mutable_box()->mutable_elementwise()->set_high(high);
    return m;
  };
  const std::string f1(4, '\0');
  // Lengths are checked against the element width: six Int16 elements need 12 bytes, so 10 are
  // refused. The two overflow rows stop at different steps. 2^32 times 2^32 is 2^64, too large for
  // the element count, while 2^62 times 2 is 2^63, which passes as a count and overflows only when
  // multiplied by the element width.
  std::vector<Case> cases = {
      {"dtype 13", uniform(wire_box({1}, 13), "", ""), "decode error: unknown proto dtype value: 13"},
      {"dtype -1", wire_box({}, -1), "decode error: unknown proto dtype value: -1"},
      {"short low", uniform(wire_box({1}, 11), std::string(3, '\0'), f1),
       "decode error: Box bounds `low` carries 3 bytes; expected 4 (1 Float32 scalar(s))"},
      {"short high", uniform(wire_box({1}, 11), f1, std::string(5, '\0')),
       "decode error: Box bounds `high` carries 5 bytes; expected 4 (1 Float32 scalar(s))"},
      {"unspecified dtype", uniform(wire_box({1}, 0), "", ""), "decode error: Box bounds require a concrete dtype"},
      {"elementwise wrong count", elementwise(wire_box({2, 3}, 7), std::string(12, '\0'), std::string(10, '\0')),
       "decode error: Box bounds `high` carries 10 bytes; expected 12 (6 Int16 scalar(s))"},
      {"elementwise zero dim", elementwise(wire_box({2, 0}, 11), "", ""),
       "decode error: typed elementwise Box bounds shape[1] must be > 0"},
      {"elementwise negative dim", elementwise(wire_box({-1, 2}, 11), "", ""),
       "decode error: typed elementwise Box bounds shape[0] must be > 0"},
      {"elementwise empty shape", elementwise(wire_box({}, 11), "", ""),
       "decode error: typed elementwise Box bounds require a non-empty shape"},
      {"elementwise overflow", elementwise(wire_box({4294967296, 4294967296}, 2), "", ""),
       "decode error: typed elementwise Box bounds shape product overflowed"},
      {"elementwise byte overflow", elementwise(wire_box({4611686018427387904, 2}, 9), "", ""),
       "decode error: Box bounds byte length overflowed"},
      {"no bounds", wire_box({1}, 11), "decode error: $: [Box] bounds must be set"},
      {"low above high", uniform(wire_box({1}, 2), bytes_of({9}), bytes_of({3})),
       "decode error: $: [Box] typed bounds invalid: low>high at element 0"},
      {"no kind", Msg{}, "decode error: $: spec must be set"},
  };
  for (auto& c : cases) {
    // Texts with `$:` report a spec that was readable but is incomplete or breaks a rule, such as
    // low 9 above high 3; the others report a field that failed to convert.
    auto r = space_spec_from_proto(c.msg);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(shown(r.error()), c.expected) << c.name;
  }
}

TEST(WireSpec, ChildrenAreConvertedAndValidatedBeforeTheirParent) {
  // The second child's dtype is refused before the parent's duplicate key.
  auto msg = space_spec_to_proto(dict({{"a", discrete(2)}, {"a", discrete(3)}}));
  // The `dict` helper keeps equal keys side by side, so the message now has two faults at once,
  // and the text tells which is found first.
  msg.mutable_dict()->mutable_spaces(1)->set_dtype(static_cast<korvex::spaces::v1::DType>(40));
  auto r = space_spec_from_proto(msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(shown(r.error()), "decode error: unknown proto dtype value: 40");

  // A child without bounds is reported at its own root, not at $.obs.
  auto nested = space_spec_to_proto(dict({{"obs", box({2}, DType::Float32, std::nullopt)}}));
  r = space_spec_from_proto(nested);
  ASSERT_FALSE(r);
  EXPECT_EQ(shown(r.error()), "decode error: $: [Box] bounds must be set");

  auto dup = space_spec_to_proto(dict({{"a", discrete(2)}, {"a", discrete(3)}}));
  r = space_spec_from_proto(dup);
  ASSERT_FALSE(r);
  EXPECT_EQ(shown(r.error()), "decode error: $: [Dict] keys must be unique; duplicate: a");
}

TEST(WireSpec, DeepNestingConvertsBothWays) {
  ks::SpaceSpec spec = discrete(4);
  // Even steps wrap the spec in a dict and odd steps in a tuple, which puts the leaf under 60
  // alternating containers.
  for (int i = 0; i < 60; ++i) spec = i % 2 ? tuple({spec}) : dict({{"k", spec}});
  auto back = space_spec_from_proto(space_spec_to_proto(spec));
  ASSERT_TRUE(back) << shown(back.error());
  EXPECT_EQ(*back, spec);
}

// ---- environment specs and contracts ------------------------------------------

ks::EnvContract sample_contract() {
  // The values differ from what a missing field would read as, such as 8 environments instead of 0
  // and `SAME_STEP` instead of `DISABLED`, so a dropped field breaks the comparison. 4.5 is exact
  // in Float32.
  ks::EnvContract c;
  c.id = "CartPole-v1";
  c.action_space = discrete(2);
  c.observation_space = box_f32({4}, -4.5, 4.5);
  c.metadata = ks::MetaMap{{"render_fps", ks::MetaValue::integer(50)}, {"tags", ks::MetaValue::text("x")}};
  c.render_mode = "rgb_array";
  c.num_envs = 8;
  c.autoreset_mode = ks::AutoresetMode::SAME_STEP;
  return c;
}

TEST(WireContract, RoundTripsEveryField) {
  auto c = sample_contract();
  auto msg = env_contract_to_proto(c);
  // The message has two layers: id, spaces and metadata sit in the nested spec, while render mode,
  // environment count and autoreset mode sit on the contract around it.
  EXPECT_TRUE(msg.has_spec());
  EXPECT_EQ(msg.num_envs(), 8u);
  EXPECT_EQ(msg.autoreset_mode(), korvex::core::v1::SAME_STEP);
  auto back = env_contract_from_proto(msg);
  ASSERT_TRUE(back) << shown(back.error());
  EXPECT_EQ(*back, c);

  c.autoreset_mode = ks::AutoresetMode::NEXT_STEP;
  back = env_contract_from_proto(env_contract_to_proto(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->autoreset_mode, ks::AutoresetMode::NEXT_STEP);
}

TEST(WireContract, UnspecifiedAutoresetArrivesAsDisabled) {
  auto c = sample_contract();
  c.autoreset_mode = ks::AutoresetMode::UNSPECIFIED;
  // This trip is lossy: the contract read back does not equal the one sent, because an unspecified
  // mode and a disabled one become the same.
  auto back = env_contract_from_proto(env_contract_to_proto(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->autoreset_mode, ks::AutoresetMode::DISABLED);
}

TEST(WireContract, RefusesUnknownAutoresetBeforeLookingAtTheSpec) {
  for (int mode : {4, -1}) {
    auto msg = env_contract_to_proto(sample_contract());
    // Plants a second fault, so the expected text proves that the mode is checked first. Each pass
    // starts from a fresh message.
    msg.mutable_spec()->mutable_action_space()->set_dtype(static_cast<korvex::spaces::v1::DType>(99));
    msg.set_autoreset_mode(static_cast<korvex::core::v1::AutoresetMode>(mode));
    auto r = env_contract_from_proto(msg);
    ASSERT_FALSE(r);
    EXPECT_EQ(shown(r.error()), "decode error: unknown autoreset mode " + std::to_string(mode));
  }
}

TEST(WireContract, ReportsTheActionSpaceBeforeTheObservationSpace) {
  auto msg = env_contract_to_proto(sample_contract());
  msg.mutable_spec()->mutable_action_space()->set_dtype(static_cast<korvex::spaces::v1::DType>(14));
  msg.mutable_spec()->mutable_observation_space()->set_dtype(static_cast<korvex::spaces::v1::DType>(15));
  auto r = env_contract_from_proto(msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(shown(r.error()), "decode error: unknown proto dtype value: 14");
}

TEST(WireContract, AbsentSpecReadsAsEmpty) {
  korvex::core::v1::EnvContract msg;
  msg.set_num_envs(3);
  msg.set_render_mode("human");
  // A missing spec is not an error. Its fields come out unset, while those on the contract itself,
  // 3 and `human`, are still read.
  auto r = env_contract_from_proto(msg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "");
  EXPECT_FALSE(r->action_space);
  EXPECT_FALSE(r->observation_space);
  EXPECT_FALSE(r->metadata);
  EXPECT_EQ(r->num_envs, 3u);
  EXPECT_EQ(r->render_mode, "human");
  EXPECT_EQ(r->autoreset_mode, ks::AutoresetMode::DISABLED);
}

TEST(WireContract, EmptyMetadataStaysDistinctFromNone) {
  auto c = sample_contract();
  // An optional that holds an empty map must still set the submessage, whose presence is all that
  // separates it from having no metadata.
  c.metadata = ks::MetaMap{};
  auto msg = env_spec_to_proto(c);
  EXPECT_TRUE(msg.has_metadata());
  auto back = env_spec_from_proto(msg);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->metadata);
  EXPECT_TRUE(back->metadata->empty());

  c.metadata.reset();
  msg = env_spec_to_proto(c);
  EXPECT_FALSE(msg.has_metadata());
  back = env_spec_from_proto(msg);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->metadata);
}

TEST(WireContract, EnvSpecLeavesTheContractFieldsForTheCaller) {
  auto c = sample_contract();
  auto back = env_spec_from_proto(env_spec_to_proto(c));
  ASSERT_TRUE(back) << shown(back.error());
  EXPECT_EQ(back->id, c.id);
  EXPECT_EQ(back->action_space, c.action_space);
  EXPECT_EQ(back->observation_space, c.observation_space);
  EXPECT_EQ(back->metadata, c.metadata);
  // The sample had `rgb_array`, 8 and `SAME_STEP`, but none of them travels with the spec. A
  // caller that needs them must fill them in after this call.
  EXPECT_EQ(back->render_mode, "");
  EXPECT_EQ(back->num_envs, 0u);
  EXPECT_EQ(back->autoreset_mode, ks::AutoresetMode::DISABLED);
}

TEST(WireContract, SpacesAreValidatedOnTheWayIn) {
  auto msg = env_spec_to_proto(sample_contract());
  // Leaves a box without bounds. The error path `$` is the root of that space, so the text does
  // not say which space was at fault.
  msg.mutable_observation_space()->mutable_box()->clear_bounds();
  auto r = env_spec_from_proto(msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(shown(r.error()), "decode error: $: [Box] bounds must be set");
}

// ---- metadata -------------------------------------------------------------------

TEST(WireMeta, EveryVariantSurvivesARoundTrip) {
  ks::MetaMap inner{{"z", ks::MetaValue::null()}, {"y", ks::MetaValue::bytes(vec_of({0, 0xFF}))}};
  // Covers corner values such as the lowest 64-bit integer, infinity and a two-byte UTF-8
  // character. `inner` is used both within a list and directly, so nested maps are converted on
  // both paths.
  ks::MetaMap map{
      {"null", ks::MetaValue::null()},
      {"bool", ks::MetaValue::boolean(true)},
      {"false", ks::MetaValue::boolean(false)},
      {"int", ks::MetaValue::integer(std::numeric_limits<std::int64_t>::min())},
      {"float", ks::MetaValue::number(-0.125)},
      {"inf", ks::MetaValue::number(std::numeric_limits<double>::infinity())},
      {"text", ks::MetaValue::text("h\xC3\xA9llo")},
      {"bytes", ks::MetaValue::bytes(vec_of({1, 2, 3}))},
      {"empty_bytes", ks::MetaValue::bytes({})},
      {"list", ks::MetaValue::list({ks::MetaValue::integer(1), ks::MetaValue::list({}), ks::MetaValue::map(inner)})},
      {"map", ks::MetaValue::map(inner)},
      {"", ks::MetaValue::text("")},
  };
  EXPECT_EQ(meta_map_from_proto(meta_map_to_proto(map)), map);
}

TEST(WireMeta, VariantsMapToTheirWireMembers) {
  using Pb = korvex::spaces::v1::MetaValue;
  // Null has no wire member of its own: it is sent as a value whose oneof is unset, and an unset
  // value reads as null.
  EXPECT_EQ(meta_value_to_proto(ks::MetaValue::null()).kind_case(), Pb::KIND_NOT_SET);
  EXPECT_EQ(meta_value_to_proto(ks::MetaValue::integer(3)).integer(), 3);
  EXPECT_EQ(meta_value_to_proto(ks::MetaValue::number(2.5)).number(), 2.5);
  // False is also what the accessor returns for an unset member, so the case is compared. Empty
  // lists and maps must likewise stay distinct from null.
  EXPECT_EQ(meta_value_to_proto(ks::MetaValue::boolean(false)).kind_case(), Pb::kBool);
  EXPECT_EQ(meta_value_to_proto(ks::MetaValue::text("t")).text(), "t");
  EXPECT_EQ(meta_value_to_proto(ks::MetaValue::bytes(vec_of({7}))).bytes(), bytes_of({7}));
  EXPECT_EQ(meta_value_to_proto(ks::MetaValue::list({})).kind_case(), Pb::kList);
  EXPECT_EQ(meta_value_to_proto(ks::MetaValue::map({})).kind_case(), Pb::kMap);
}

TEST(WireMeta, NanSurvivesTheRoundTrip) {
  auto back = meta_value_from_proto(meta_value_to_proto(ks::MetaValue::number(std::nan(""))));
  // The pointer is checked before it is read. `isnan` is needed because NaN is unequal to itself,
  // so comparing the numbers could not pass.
  ASSERT_NE(back.as_float(), nullptr);
  EXPECT_TRUE(std::isnan(*back.as_float()));
}

TEST(WireMeta, ReceivedMapsComeOutOrderedByKey) {
  korvex::spaces::v1::MetaMap msg;
  (*msg.mutable_entries())["b"].set_integer(2);
  (*msg.mutable_entries())["a"].set_integer(1);
  (*msg.mutable_entries())["\xC3\xA9"].set_integer(3);
  (*msg.mutable_entries())["B"].set_integer(0);
  // Protobuf leaves the iteration order of its maps unspecified, so the conversion must supply
  // one. Keys sort by unsigned byte: `B` is 0x42, `a` 0x61, `b` 0x62, and the accented letter
  // starts with 0xC3.
  auto map = meta_map_from_proto(msg);
  std::vector<std::string> keys;
  for (const auto& [k, v] : map) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(map.at("a"), ks::MetaValue::integer(1));
}

TEST(WireMeta, DeepNestingConvertsBothWays) {
  ks::MetaValue v = ks::MetaValue::integer(1);
  // Builds 200 alternating levels. The message goes from one converter to the other as an object,
  // not as bytes, so protobuf's nesting limit for parsing plays no part.
  for (int i = 0; i < 200; ++i) v = i % 2 ? ks::MetaValue::list({v}) : ks::MetaValue::map({{"k", v}});
  EXPECT_EQ(meta_value_from_proto(meta_value_to_proto(v)), v);
}

}  // namespace
}  // namespace korvex_grpc::wire
