/*
 * Checks the two steps that turn an observation into inputs: resolve_in_obs walks a NodePath to a
 * value and returns a pointer to it, and numeric_vector flattens a value into floats. Successes
 * are checked by address or by content, failures by their full error text. An observation that is
 * not keyed by name is held under the single key "<obs>", and several cases rely on that.
 */
#include "korvex_adapters/apply/lookup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvex_adapters::apply;
using korvex_adapters::NodePath;

// Holds one list and one map, so that paths can step by index or by key and also be given the
// wrong kind of step.
ObsMap joints_obs() {
  ObsMap obs;
  obs.emplace("joints", Value::list({Value::number(1), Value::number(2), Value::number(3)}));
  ValueMap arm;
  arm.emplace("pos", Value::number(4));
  obs.emplace("arm", Value::map(arm));
  return obs;
}

TEST(Lookup, ResolvesKeysAndIndicesWithoutCopying) {
  const ObsMap obs = joints_obs();
  auto third = resolve_in_obs(obs, NodePath().push_key("joints").push_index(2));
  ASSERT_TRUE(third);
  EXPECT_EQ(*(*third)->as_number(), 3.0);
  // Comparing addresses proves that the result points into the observation. It is therefore valid
  // only while obs lives and is not changed.
  EXPECT_EQ(*third, &(*obs.at("joints").as_list())[2]);
  ObsMap whole;
  // For a whole observation the empty path gives the "<obs>" entry itself, and a path that starts
  // with an index steps straight into that entry.
  whole.emplace("<obs>", Value::list({Value::number(8)}));
  auto root = resolve_in_obs(whole, NodePath());
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, &whole.at("<obs>"));
  auto indexed = resolve_in_obs(whole, NodePath().push_index(0));
  ASSERT_TRUE(indexed);
  EXPECT_EQ(*(*indexed)->as_number(), 8.0);
}

TEST(Lookup, FailuresNameThePathAndWhatIsThere) {
  const ObsMap obs = joints_obs();
  ObsMap whole;
  whole.emplace("<obs>", Value::number(1));
  struct Case {
    const ObsMap* obs;
    NodePath source;
    std::string want;
  };
  // The path in a message leaves out the first key once that key has been found: joints then [5]
  // reads '[5]'. The last two rows put control and direction characters into keys; they must come
  // out escaped, which keeps the message on one line and readable in a terminal. The raw string
  // literals hold those backslashes as literal text.
  const Case cases[] = {
      {&obs, NodePath().push_key("joints").push_index(5), "observation path '[5]' index [5] is out of range (len 3)"},
      {&whole, NodePath().push_key("cam"), "observation is missing entry 'cam' for source 'cam'; available: ['<obs>']"},
      {&obs, NodePath().push_key("arm").push_key("vel"), "observation path 'vel' is missing key 'vel'; available: ['pos']"},
      {&obs, NodePath().push_key("joints").push_key("x"), "observation path 'x' expected a Dict at 'x', got a list"},
      {&obs, NodePath().push_key("arm").push_index(0), "observation path '[0]' expected a Tuple at [0], got a map"},
      {&whole, NodePath().push_index(1), "observation path '[1]' expected a Tuple at [1], got a number"},
      {&obs, NodePath().push_key("arm").push_key("v\x1b[31m\n"),
       R"(observation path 'v\u{1b}[31m\n' is missing key 'v\u{1b}[31m\n'; available: ['pos'])"},
      {&whole, NodePath().push_key("c\u2028\u202e"),
       R"(observation is missing entry 'c\u{2028}\u{202e}' for source 'c\u{2028}\u{202e}'; available: ['<obs>'])"},
  };
  for (const auto& c : cases) {
    auto got = resolve_in_obs(*c.obs, c.source);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error(), c.want);
  }
}

// A map is replaced by its 'data' entry, as often as it is nested, and lists are flattened depth
// first: 1, [2, 3] becomes 1, 2, 3.
TEST(Lookup, NumericVectorsFlattenInOrder) {
  ValueMap inner;
  inner.emplace("data", Value::list({Value::number(1), Value::list({Value::number(2), Value::number(3)})}));
  ValueMap outer;
  outer.emplace("data", Value::map(inner));
  auto v = numeric_vector(Value::map(outer));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<float>{1, 2, 3}));
  // An empty list is a valid empty vector, not an error.
  EXPECT_EQ(*numeric_vector(Value::list({})), std::vector<float>{});
  EXPECT_EQ(*numeric_vector(Value::tensor(tensor_from_u8({4, 5}, {2}))), (std::vector<float>{4, 5}));

  ValueMap values;
  values.emplace("values", Value::number(1));
  struct Case {
    Value value;
    std::string want;
  };
  // A bad element fails the whole vector: in the last row the leading 1 does not survive as a
  // partial result.
  const Case cases[] = {
      {Value::map(values), "expected numeric payload mapping with a 'data' key, got keys ['values']"},
      {Value::text("go"), "expected a numeric value, got text"},
      {Value::list({Value::number(1), Value::bytes({1})}), "bytes values are only valid for image adapter inputs"},
  };
  // Each row must be a failing one, because error() is read without a check first.
  for (const auto& c : cases) EXPECT_EQ(numeric_vector(c.value).error(), c.want);
}

}  // namespace
