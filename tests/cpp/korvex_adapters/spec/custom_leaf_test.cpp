/*
 * Reads custom leaves from a model input and checks how their keys are split between the required
 * transform text and the parameter map.
 */
#include "korvex_adapters/spec/custom_leaf.hpp"

#include <gtest/gtest.h>

#include "korvex_adapters/spec/test_documents.hpp"

namespace {

using namespace korvex_adapters::spec;
using korvex_adapters::testing::model_leaf;
using korvex_adapters::testing::outcome;

TEST(CustomLeaf, EveryOtherKeyIsAParameterInByteOrder) {
  auto leaf = model_leaf(R"({"type":"custom","transform":"crop_gripper","size":3,"mode":"fast"})");
  ASSERT_TRUE(leaf);
  const Custom& c = std::get<Custom>(*leaf);
  EXPECT_EQ(c.transform, "crop_gripper");
  // The size check guards begin() below; type and transform are not counted, which leaves mode and
  // size, with mode sorting first.
  ASSERT_EQ(c.parameters.size(), 2u);
  EXPECT_EQ(c.parameters.begin()->first, "mode");
  EXPECT_EQ(c.parameters.at("size"), korvex_base::json::Value(3));
}

TEST(CustomLeaf, TransformIsRequiredAndATextOnly) {
  EXPECT_EQ(outcome(model_leaf(R"({"type":"custom","size":3})")), "missing field `transform`");
  EXPECT_EQ(outcome(model_leaf(R"({"type":"custom","transform":["os","system"]})")),
            "invalid type: sequence, expected a string");
}

}  // namespace
