/*
 * Tests the split leaf of an observation, which divides one state vector into consecutive fields.
 * A field has a width and may have a role; one without a role is a skip. The tests cover the
 * fields kept after a good read, the message for each kind of bad layout, and where unknown keys
 * are allowed.
 */
#include "korvex_adapters/spec/split_layout.hpp"

#include <gtest/gtest.h>

#include "korvex_adapters/spec/test_documents.hpp"

namespace {

using namespace korvex_adapters::spec;
using korvex_adapters::testing::obs_leaf;
using korvex_adapters::testing::outcome;

// `fields` is raw JSON placed after the key, so a row can also pass something that is not an
// array.
std::string split(const std::string& fields) {
  return outcome(obs_leaf(R"({"type":"split","fields":)" + fields + "}"));
}

TEST(SplitLayout, SpansFollowOneAnother) {
  auto leaf = obs_leaf(
      R"({"type":"split","fields":[{"role":"proprio/eef_pos","dim":3},{"dim":1},{"role":"proprio/gripper","dim":1}]})");
  ASSERT_TRUE(leaf);
  const SplitLayout& layout = std::get<SplitLayout>(*leaf);
  // Stops the test on a wrong count, since the lines below index into the vector.
  ASSERT_EQ(layout.fields.size(), 3u);
  EXPECT_EQ(layout.fields[0].role, "proprio/eef_pos");
  EXPECT_EQ(layout.fields[0].dim, 3u);
  // The skip stays in the list as a field without a role, so the gripper is still at index 2.
  EXPECT_FALSE(layout.fields[1].role);
  EXPECT_EQ(layout.fields[2].role, "proprio/gripper");
}

TEST(SplitLayout, Messages) {
  // A null role counts as no role, and several skips may stand side by side, while a repeated role
  // name is refused. A skip may not carry a range, because that describes a value that is read.
  const struct {
    std::string fields;
    std::string outcome;
  } cases[] = {
      {"[]", "a state layout needs at least one field"},
      {R"([{"role":"proprio/gripper","dim":0}])", "state field dim must be >= 1, got 0"},
      {R"([{"dim":2,"range":[0,1]}])", "a role-less field (a skip) cannot carry an encoding, range or frame"},
      {R"([{"role":null,"dim":2},{"dim":1},{"role":"a","dim":1}])", "ok"},
      {R"([{"role":"proprio/gripper","dim":1},{"role":"proprio/gripper","dim":1}])",
       "a state layout declares role \"proprio/gripper\" more than once"},
      {R"([{"role":"proprio/gripper"}])", "missing field `dim`"},
      {R"(["proprio/gripper"])", "invalid type: string \"proprio/gripper\", expected struct FieldWire"},
      {R"({"a":1})", "invalid type: map, expected a sequence"},
      {R"([{"role":"a","dim":1,"x-note":"kept"}])", "ok"},
      // Each field is read and checked before the next is read.
      {R"([{"role":"a","dim":0},{"dim":"x"}])", "state field dim must be >= 1, got 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.fields), c.outcome) << c.fields;
}

TEST(SplitLayout, TheSplitObjectKeepsNoOtherKey) {
  EXPECT_EQ(outcome(obs_leaf(R"({"type":"split","fields":[{"role":"a","dim":1}],"x-note":1})")),
            "unknown field `x-note`, expected `fields`");
  EXPECT_EQ(outcome(obs_leaf(R"({"type":"split"})")), "missing field `fields`");
  auto leaf = obs_leaf(R"({"type":"split","fields":[{"role":"a","dim":1,"x-note":1}]})");
  ASSERT_TRUE(leaf);
  // The same key that the split object refuses is kept in extras when it stands on one of its
  // fields.
  EXPECT_EQ(std::get<SplitLayout>(*leaf).fields[0].extras.count("x-note"), 1u);
}

}  // namespace
