/*
 * Checks how text leaves of a model spec are read: model_leaf wraps each one as the whole input of
 * a document with an empty output, and the result is compared by field or by exact message.
 */
#include "korvex_adapters/spec/text_leaf.hpp"

#include <gtest/gtest.h>

#include "korvex_adapters/spec/test_documents.hpp"

namespace {

using namespace korvex_adapters::spec;
using korvex_adapters::testing::model_leaf;
using korvex_adapters::testing::outcome;

TEST(TextLeaf, RoleWithFillTakesTheStrContainer) {
  auto leaf = model_leaf(R"({"type":"text","role":"text/instruction","fill":"pick up the cube"})");
  ASSERT_TRUE(leaf);
  const Text& t = std::get<Text>(*leaf);
  EXPECT_EQ(t.role, "text/instruction");
  // The JSON names no container, so this is the default.
  EXPECT_EQ(t.container, TextContainer::Str);
  EXPECT_EQ(t.fill, "pick up the cube");
}

TEST(TextLeaf, Messages) {
  // A null is accepted for fill but refused for role, which has to be a string.
  const struct {
    std::string leaf;
    std::string outcome;
  } cases[] = {
      {R"({"type":"text","fill":"x"})", "missing field `role`"},
      {R"({"type":"text","role":"r","container":"tuple"})", "unknown variant `tuple`, expected `str` or `list`"},
      {R"({"type":"text","role":"r","container":"list","fill":null,"x-a":1})", "ok"},
      {R"({"type":"text","role":"r","fill":3})", "invalid type: integer `3`, expected a string"},
      {R"({"type":"text","role":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(model_leaf(c.leaf)), c.outcome) << c.leaf;
}

}  // namespace
