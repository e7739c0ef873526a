/*
 * Exercises the walk that turns a nested value into a flat list of leaves and the assembly that
 * rebuilds the value from such a list. The spec drives both: its order fixes which leaf is which,
 * and its dicts and tuples supply the structure that the flat list lacks. Flattening returns
 * pointers into the value it was given, while assembly takes values, so round trips copy the
 * leaves in between. Both check structure or count but not whether a leaf suits its spec, and both
 * report failures at the root path.
 */
#include "korvex_spaces/leaf_walk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvex_spaces/conform.hpp"
#include "korvex_spaces/value_fixtures.hpp"

namespace ks = korvex_spaces;
using ks::BoxBounds;
using ks::DType;
using ks::SpaceSpec;
using ks::SpaceValue;
using namespace value_fixtures;

namespace {

// EXPECT_FALSE records a failure without leaving the function, so an unexpected success must
// return a placeholder instead of reading an error that is not there.
template <typename T>
std::string walk_error(const tl::expected<T, ks::SpaceError>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? std::string("<ok>") : ks::to_string(r.error());
}

// Flattening lends pointers into the original value, which must still be alive here; assembly
// needs values of its own.
std::vector<SpaceValue> copies(const std::vector<const SpaceValue*>& leaves) {
  std::vector<SpaceValue> out;
  for (const SpaceValue* v : leaves) out.push_back(*v);
  return out;
}

SpaceSpec box2() { return box_spec({2}, DType::Float32, BoxBounds(BoxBounds::Uniform{-1.0, 1.0})); }

// {"a": (Discrete, Text), "b": Box}
SpaceSpec example_spec() {
  return dict_spec({{"a", tuple_spec({discrete_spec(4), text_spec(0, 8)})}, {"b", box2()}});
}

TEST(LeafWalk, VisitsLeavesDepthFirstInSpecOrder) {
  SpaceSpec spec = example_spec();
  auto specs = ks::leaf_specs(spec);
  ASSERT_EQ(specs.size(), 3u);
  // Leaf specs are pointers into the spec tree, so the test compares addresses, and the spec must
  // outlive the list.
  const auto& a = spec.as_dict()->spaces[0].as_tuple()->spaces;
  EXPECT_EQ(specs[0], &a[0]);
  EXPECT_EQ(specs[1], &a[1]);
  EXPECT_EQ(specs[2], &spec.as_dict()->spaces[1]);

  // The entries are given with b first, yet the leaves must come out with a first, as the spec
  // lists them.
  SpaceValue value = dict_value({
      {"b", f32_value({0.5f, -0.5f}, {2})},
      {"a", SpaceValue::tuple({SpaceValue::discrete(3), SpaceValue::text("hi")})},
  });
  auto leaves = ks::flatten_leaves(spec, value);
  ASSERT_TRUE(leaves);
  ASSERT_EQ(leaves->size(), 3u);
  EXPECT_EQ(*(*leaves)[0], SpaceValue::discrete(3));
  EXPECT_EQ(*(*leaves)[1], SpaceValue::text("hi"));
  EXPECT_EQ((*leaves)[2], &value.as_dict()->at("b"));  // borrowed, not copied
}

TEST(LeafWalk, NestedDictAndTupleRoundTrip) {
  SpaceSpec spec = dict_spec({
      {"agent", dict_spec({{"pos", box2()}, {"inventory", multi_discrete_spec({3, 3})}})},
      {"flags", multi_binary_spec({3})},
      {"history", tuple_spec({tuple_spec({discrete_spec(2), box2()}), text_spec(0, 4), tuple_spec({})})},
      {"empty", dict_spec({})},
  });
  SpaceValue value = dict_value({
      {"agent", dict_value({{"pos", f32_value({0.25f, -1.0f}, {2})},
                            {"inventory", SpaceValue::multi_discrete({2, 0})}})},
      {"flags", SpaceValue::multi_binary({1, 0, 1})},
      {"history", SpaceValue::tuple({SpaceValue::tuple({SpaceValue::discrete(1), f32_value({1.0f, 0.0f}, {2})}),
                                     SpaceValue::text("ok"), SpaceValue::tuple({})})},
      {"empty", dict_value({})},
  });
  // Makes sure the sample itself fits the spec, so a failure further down points at the walk and
  // not at the data.
  ASSERT_TRUE(ks::conform(spec, value).is_conforms());

  auto leaves = ks::flatten_leaves(spec, value);
  ASSERT_TRUE(leaves);
  EXPECT_EQ(leaves->size(), ks::leaf_specs(spec).size());
  // The six are pos, inventory, flags, and the Discrete, Box and Text inside history. The empty
  // tuple and the empty dict add none, so assembly must recreate them from the spec alone.
  EXPECT_EQ(leaves->size(), 6u);
  auto rebuilt = ks::assemble_value(spec, copies(*leaves));
  ASSERT_TRUE(rebuilt) << ks::to_string(rebuilt.error());
  EXPECT_EQ(*rebuilt, value) << ks::debug_string(*rebuilt);
}

TEST(LeafWalk, EmptyCompositesHaveNoLeaves) {
  for (const SpaceSpec& spec : {tuple_spec({}), dict_spec({})}) {
    EXPECT_TRUE(ks::leaf_specs(spec).empty());
    // With nothing to consume, an empty leaf list is the exact count and not a shortage.
    auto built = ks::assemble_value(spec, {});
    ASSERT_TRUE(built);
    if (spec.as_tuple()) {
      EXPECT_EQ(*built, SpaceValue::tuple({}));
    } else {
      EXPECT_EQ(*built, SpaceValue::dict({}));
    }
  }
  EXPECT_EQ(ks::leaf_specs(box2()).size(), 1u);
  // An unspecified spec is a leaf too.
  EXPECT_EQ(ks::leaf_specs(SpaceSpec()).size(), 1u);
}

TEST(LeafWalk, FlattenIgnoresExtraEntriesAndPassesLeavesThroughUnchecked) {
  SpaceSpec spec = dict_spec({{"a", box2()}});
  // The key zz is not in the spec, so the walk never reaches it. The Discrete under a Box spec is
  // handed out as it is, because matching a leaf to its kind is not part of flattening.
  SpaceValue value = dict_value({{"a", SpaceValue::discrete(9)}, {"zz", SpaceValue::text("extra")}});
  auto leaves = ks::flatten_leaves(spec, value);
  ASSERT_TRUE(leaves);
  ASSERT_EQ(leaves->size(), 1u);
  EXPECT_EQ(*(*leaves)[0], SpaceValue::discrete(9));

  // A Dict value under a leaf spec is that spec's single leaf.
  SpaceValue dict_leaf = dict_value({{"x", SpaceValue::discrete(1)}});
  auto single = ks::flatten_leaves(box2(), dict_leaf);
  ASSERT_TRUE(single);
  ASSERT_EQ(single->size(), 1u);
  // At a leaf spec the walk stops without looking inside, so the pointer is the root value itself.
  EXPECT_EQ((*single)[0], &dict_leaf);

  // Assembly creates only the keys the spec names, so zz from the earlier value does not come
  // back.
  auto rebuilt = ks::assemble_value(spec, {SpaceValue::discrete(9)});
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(*rebuilt, dict_value({{"a", SpaceValue::discrete(9)}}));
}

TEST(LeafWalk, FlattenRefusesStructuralMismatchesAtTheRoot) {
  // The arity is compared before any leaf is handed out: two items against three in the spec.
  EXPECT_EQ(walk_error(ks::flatten_leaves(tuple_spec({box2(), box2(), box2()}),
                                          SpaceValue::tuple({SpaceValue::discrete(0), SpaceValue::discrete(1)}))),
            "$: tuple arity 2 != spec 3");
  EXPECT_EQ(walk_error(ks::flatten_leaves(dict_spec({{"a", box2()}}), SpaceValue::text("x"))),
            "$: composite spec but value is not the matching composite");
  // Neither side has leaves, so a leaf count could not tell them apart; the kind of composite is
  // checked even when it is empty.
  EXPECT_EQ(walk_error(ks::flatten_leaves(tuple_spec({}), dict_value({}))),
            "$: composite spec but value is not the matching composite");
  EXPECT_EQ(walk_error(ks::flatten_leaves(dict_spec({}), SpaceValue::tuple({}))),
            "$: composite spec but value is not the matching composite");
  // Deep failures still report the root path; keys are quoted with escapes.
  SpaceSpec deep = tuple_spec({dict_spec({{"obs", box2()}, {"say \"hi\"", box2()}})});
  // Keys are looked up in spec order, so an empty dict is reported for obs. The next case supplies
  // obs, with a value of the wrong kind that goes unnoticed, and the search then fails at the
  // second key.
  EXPECT_EQ(walk_error(ks::flatten_leaves(deep, SpaceValue::tuple({dict_value({})}))), "$: dict missing key \"obs\"");
  EXPECT_EQ(walk_error(ks::flatten_leaves(deep, SpaceValue::tuple({dict_value({{"obs", SpaceValue::discrete(0)}})}))),
            R"($: dict missing key "say \"hi\"")");
}

TEST(LeafWalk, AssembleNeedsExactlyTheLeafCount) {
  SpaceSpec spec = tuple_spec({box2(), discrete_spec(2), text_spec(0, 2)});
  // Discrete values stand in for all the leaves because assembly does not check kinds; only the
  // count matters. Two leaves are one short of the three needed, and four leave one over.
  EXPECT_EQ(walk_error(ks::assemble_value(spec, {SpaceValue::discrete(0), SpaceValue::discrete(1)})),
            "$: fewer leaves than spec expects");
  EXPECT_EQ(walk_error(ks::assemble_value(spec, {SpaceValue::discrete(0), SpaceValue::discrete(1),
                                                 SpaceValue::discrete(2), SpaceValue::discrete(3)})),
            "$: more leaves than spec expects");
  // The shortage arises two levels down, inside the tuple under a, but the path in the message is
  // still the root.
  EXPECT_EQ(walk_error(ks::assemble_value(dict_spec({{"a", tuple_spec({box2()})}}), {})),
            "$: fewer leaves than spec expects");
}

TEST(LeafWalk, KeyListOrderDecidesTheWalkButNotTheMapOrder) {
  // The spec lists b before a, so leaf 0 is the value of b, 2, and leaf 1 is the value of a, 1.
  SpaceSpec spec = dict_spec({{"b", discrete_spec(5)}, {"a", discrete_spec(5)}});
  SpaceValue value = dict_value({{"a", SpaceValue::discrete(1)}, {"b", SpaceValue::discrete(2)}});
  auto leaves = ks::flatten_leaves(spec, value);
  ASSERT_TRUE(leaves);
  ASSERT_EQ(leaves->size(), 2u);
  EXPECT_EQ(*(*leaves)[0], SpaceValue::discrete(2));
  EXPECT_EQ(*(*leaves)[1], SpaceValue::discrete(1));

  // Leaves are used up in spec order, so 7 goes to b and 8 to a. The map then sorts by key, which
  // is why its first entry is a although b was filled first.
  auto built = ks::assemble_value(spec, {SpaceValue::discrete(7), SpaceValue::discrete(8)});
  ASSERT_TRUE(built);
  const ks::ValueMap& m = *built->as_dict();
  EXPECT_EQ(m.begin()->first, "a");
  EXPECT_EQ(m.at("a"), SpaceValue::discrete(8));
  EXPECT_EQ(m.at("b"), SpaceValue::discrete(7));
}

TEST(LeafWalk, RepeatedSpecKeyKeepsTheLaterLeaf) {
  // Each listing of the key consumes a leaf, so two are needed for a dict that ends up with one
  // entry; the second overwrites the first.
  SpaceSpec spec = dict_spec({{"k", discrete_spec(5)}, {"k", discrete_spec(5)}});
  auto built = ks::assemble_value(spec, {SpaceValue::discrete(1), SpaceValue::discrete(2)});
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, dict_value({{"k", SpaceValue::discrete(2)}}));
}

TEST(LeafWalk, AssembleMovesTensorLeavesWithoutCopyingStorage) {
  SpaceValue leaf = f32_value({1.0f, 2.0f}, {2});
  // The address is taken before the leaf is moved from. Finding the same address in the built
  // tuple shows that the bytes were not duplicated, whatever handles were copied or moved on the
  // way.
  const std::uint8_t* data = leaf.as_tensor()->storage().as_slice().data();
  auto built = ks::assemble_value(tuple_spec({box2()}), {std::move(leaf)});
  ASSERT_TRUE(built);
  EXPECT_EQ((*built->as_tuple())[0].as_tensor()->storage().as_slice().data(), data);
}

}  // namespace
