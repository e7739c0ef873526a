/*
 * Checks how image, state and text leaves of environment tags are read. Each leaf's JSON goes
 * through obs_leaf, which wraps it as the whole observation of a document with an empty action.
 * The result is then compared by field, or reduced by outcome to "ok" or the reader's message.
 */
#include "korvex_adapters/spec/tags.hpp"

#include <gtest/gtest.h>

#include "korvex_adapters/spec/test_documents.hpp"

namespace {

using namespace korvex_adapters::spec;
using korvex_adapters::testing::obs_leaf;
using korvex_adapters::testing::outcome;

TEST(ImageTag, RoleAloneTakesTheDefaults) {
  auto leaf = obs_leaf(R"({"type":"image","role":"image/primary"})");
  ASSERT_TRUE(leaf);
  EXPECT_EQ(std::get<ImageTag>(*leaf), (ImageTag{"image/primary", ImageLayout::Hwc, false, {}}));
}

TEST(StateTag, ReadsAnAcceptSetRangeAndFrame) {
  auto leaf = obs_leaf(
      R"({"type":"state","role":"proprio/eef_rot","encoding":["quat_xyzw","quat_wxyz"],"range":[-1,1],"frame":"world"})");
  ASSERT_TRUE(leaf);
  const StateTag& tag = std::get<StateTag>(*leaf);
  // The names come back in the order the JSON lists them.
  EXPECT_EQ(tag.encoding->wire_names(), (std::vector<std::string>{"quat_xyzw", "quat_wxyz"}));
  EXPECT_EQ(tag.range, (Range{-1, 1}));
  EXPECT_EQ(tag.frame, "world");
}

TEST(EnvTags, LeafMessages) {
  // Messages are compared whole, so the wording and the quoting of the bad value are part of the
  // check. An "x-a" key does not hide the missing role, and null is accepted for a state's
  // encoding, range and frame.
  const struct {
    std::string leaf;
    std::string outcome;
  } cases[] = {
      {R"({"type":"image","layout":"chw"})", "missing field `role`"},
      {R"({"type":"state"})", "missing field `role`"},
      {R"({"type":"text","x-a":1})", "missing field `role`"},
      {R"({"type":"text","role":"text/instruction","lang":"en"})", "ok"},
      {R"({"type":"image","role":"r","layout":"HWC"})", "unknown variant `HWC`, expected `hwc` or `chw`"},
      {R"({"type":"image","role":"r","upside_down":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"state","role":"r","encoding":{"base":"rot6d","from_base":"f"}})",
       "invalid type: map, expected an encoding name or a non-empty list of encoding names"},
      {R"({"type":"state","role":"r","encoding":null,"range":null,"frame":null})", "ok"},
      {R"({"type":"state","role":"r","range":[1]})", "range must be a pair of numbers [min, max], got 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(obs_leaf(c.leaf)), c.outcome) << c.leaf;
}

}  // namespace
