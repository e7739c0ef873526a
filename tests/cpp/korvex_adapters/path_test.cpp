#include "korvex_adapters/path.hpp"

#include <gtest/gtest.h>

namespace {

using korvex_adapters::NodePath;

TEST(NodePath, DisplaysKeysAndIndices) {
  const NodePath root;
  const struct {
    NodePath path;
    const char* text;
  } cases[] = {
      {root, "<root>"},
      {root.push_key("a").push_key("b").push_index(2), "a.b[2]"},
      {root.push_index(0).push_key("x"), "[0].x"},
      {root.push_index(1).push_index(2), "[1][2]"},
      {root.push_key(""), ""},
      {root.push_key("a").push_key(""), "a."},
      {root.push_key("a.b").push_key("c"), "a.b.c"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.path), c.text);
}

TEST(NodePath, PushingLeavesTheParentUnchanged) {
  const NodePath parent = NodePath::root().push_key("input");
  const NodePath child = parent.push_index(3);
  EXPECT_EQ(to_string(parent), "input");
  EXPECT_EQ(to_string(child), "input[3]");
  EXPECT_TRUE(NodePath::root().is_root());
}

}  // namespace
