/*
 * Checks the byte count reported for a value: leaves count their payload, containers the sum of
 * their children. Expected sizes are worked out by hand, so a change in how a kind stores its
 * elements shows up here.
 */
#include "korvex_spaces/value_size.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "value_fixtures.hpp"

namespace {

using namespace value_fixtures;
using ks::SpaceValue;

TEST(SpaceValueSize, CountsPayloadBytesOfEveryKind) {
  struct Case {
    const char* name;
    SpaceValue value;
    std::uint64_t expected;
  };
  // The tensor has 6 floats of 4 bytes, and multi-discrete takes 8 bytes per entry. Text counts
  // bytes, not characters: the accented letter takes two, so five letters and signs make 6.
  const std::vector<Case> cases = {
      {"float32 [2,3] tensor", SpaceValue::tensor(tensor_of<float>(std::vector<float>(6), {2, 3}, ks::DType::Float32)),
       24},
      {"discrete", SpaceValue::discrete(-5), 8},
      {"multi-binary", SpaceValue::multi_binary({1, 0, 1}), 3},
      {"multi-discrete", SpaceValue::multi_discrete({1, 2, 3, 4}), 32},
      {"text with a two-byte letter", SpaceValue::text("caf\xc3\xa9!"), 6},
      {"empty tuple", SpaceValue::tuple({}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ks::space_value_size(c.value), c.expected) << c.name;
}

TEST(SpaceValueSize, SumsDictEntriesWithoutKeysAndNestedTuples) {
  ks::ValueMap map;
  // The entries give 8 + 24 = 32; the long key would show if keys were counted.
  map.emplace("a_long_key_name", SpaceValue::discrete(1));
  map.emplace("b", SpaceValue::tensor(tensor_of<float>(std::vector<float>(6), {2, 3}, ks::DType::Float32)));
  EXPECT_EQ(ks::space_value_size(SpaceValue::dict(std::move(map))), 32u);

  ks::ValueList inner{SpaceValue::text("ab"), SpaceValue::multi_binary({1})};
  // 2 + 1 from the inner tuple plus 8 makes 11.
  ks::ValueList outer{SpaceValue::tuple(std::move(inner)), SpaceValue::discrete(0)};
  EXPECT_EQ(ks::space_value_size(SpaceValue::tuple(std::move(outer))), 11u);
}

TEST(SpaceValueSize, UsesTheViewNotTheStorage) {
  auto whole = tensor_of<std::int32_t>({1, 2, 3, 4, 5, 6}, {3, 2}, ks::DType::Int32);
  auto rows = whole.unstack();
  ASSERT_TRUE(rows.has_value());
  // One row is 2 * 4 = 8 bytes, whereas the unsplit tensor has 24.
  EXPECT_EQ(ks::space_value_size(SpaceValue::tensor((*rows)[1])), 8u);
}

}  // namespace
