/*
 * Checks the two text forms of a NodePath: the display text from to_string, which may be the same
 * for different paths, and placement_key, which escapes keys so that the listed paths stay
 * distinct.
 */
#include "korvex_adapters/path.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using korvex_adapters::NodePath;

// Display text is unescaped, so the key a.b followed by c reads like three keys, and an empty key
// prints as nothing.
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

// A backslash marks key text that would otherwise read as path syntax: the key a.b becomes a\.b,
// while a then b stays a.b. An empty key becomes \_.
TEST(NodePath, PlacementKeysNameOnePathEach) {
  const NodePath root;
  const struct {
    NodePath path;
    const char* key;
  } cases[] = {
      {root, "<root>"},
      {root.push_key("<root>"), "\\<root>"},
      {root.push_key("obs").push_key("cams").push_index(1).push_key("rgb"), "obs.cams[1].rgb"},
      {root.push_index(0).push_key("x"), "[0].x"},
      {root.push_key("a").push_key("b"), "a.b"},
      {root.push_key("a.b"), "a\\.b"},
      {root.push_key("a[0]"), "a\\[0]"},
      {root.push_key("a").push_index(0), "a[0]"},
      {root.push_key("").push_index(0), "\\_[0]"},
      {root.push_key("a").push_key(""), "a.\\_"},
      {root.push_key("a\\"), "a\\\\"},
      {root.push_key("x").push_key("<y"), "x.<y"},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    EXPECT_EQ(placement_key(c.path), c.key) << to_string(c.path);
    // insert reports false for a repeated key, so two rows that share one fail here.
    EXPECT_TRUE(seen.insert(placement_key(c.path)).second) << c.key;
  }
}

TEST(NodePath, PushingLeavesTheParentUnchanged) {
  const NodePath parent = NodePath::root().push_key("input");
  const NodePath child = parent.push_index(3);
  EXPECT_EQ(to_string(parent), "input");
  EXPECT_EQ(to_string(child), "input[3]");
  EXPECT_TRUE(NodePath::root().is_root());
}

}  // namespace
