/*
 * Exercises the value type that holds one of seven kinds of payload: the numbering of its
 * variants, the order of dict entries, copying, equality and the debug text. Values are built
 * through the factory functions and the shared fixtures, then read back through the as_ accessors,
 * which give pointers into the value itself.
 */
#include "korvex_spaces/value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korvex_spaces/value_fixtures.hpp"

namespace ks = korvex_spaces;
using ks::SpaceType;
using ks::SpaceValue;
using namespace value_fixtures;

namespace {

TEST(SpaceValue, VariantsFollowTheKindOrder) {
  struct Case {
    SpaceValue value;
    SpaceValue::Kind kind;
    SpaceType type;
    std::size_t index;
  };
  // The last column is the raw variant index. Reordering the alternatives changes it even where
  // kind() and space_type() still agree.
  const Case cases[] = {
      {f32_value({1.0f}, {1}), SpaceValue::Kind::Tensor, SpaceType::Box, 0},
      {SpaceValue::discrete(3), SpaceValue::Kind::Discrete, SpaceType::Discrete, 1},
      {SpaceValue::multi_binary({0, 1}), SpaceValue::Kind::MultiBinary, SpaceType::MultiBinary, 2},
      {SpaceValue::multi_discrete({2, 0}), SpaceValue::Kind::MultiDiscrete, SpaceType::MultiDiscrete, 3},
      {SpaceValue::text("hi"), SpaceValue::Kind::Text, SpaceType::Text, 4},
      {SpaceValue::dict({}), SpaceValue::Kind::Dict, SpaceType::Dict, 5},
      {SpaceValue::tuple({}), SpaceValue::Kind::Tuple, SpaceType::Tuple, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.kind(), c.kind);
    EXPECT_EQ(c.value.space_type(), c.type);
    EXPECT_EQ(c.value.value.index(), c.index);
  }
}

TEST(SpaceValue, DictEntriesAreOrderedByKeyBytes) {
  SpaceValue v = dict_value({{"b", SpaceValue::discrete(1)},
                             {"\xc3\xa9", SpaceValue::discrete(2)},
                             {"B", SpaceValue::discrete(3)},
                             {"a", SpaceValue::discrete(4)}});
  std::vector<std::string> keys;
  for (const auto& [k, _] : *v.as_dict()) keys.push_back(k);
  // Bytes compare as unsigned: B is 0x42, a is 0x61, b is 0x62 and the accented letter starts with
  // 0xC3. A signed comparison would put that letter first.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
}

// Changes to the copy's containers must not reach the original, while a tensor's buffer is shared
// between the two.
TEST(SpaceValue, CopiesAreDeepExceptTensorStorage) {
  SpaceValue original = dict_value({
      {"obs", f32_value({1.0f, 2.0f}, {2})},
      {"items", SpaceValue::tuple({SpaceValue::text("x"), SpaceValue::multi_discrete({1, 2})})},
  });
  SpaceValue copy = original;
  EXPECT_EQ(copy, original);

  // Both references point into the dicts, so they must be used before the erase below removes the
  // copy's entry.
  const ks::Tensor& a = *original.as_dict()->at("obs").as_tensor();
  const ks::Tensor& b = *copy.as_dict()->at("obs").as_tensor();
  EXPECT_TRUE(a.storage().shares_buffer_with(b.storage()));

  (*copy.as_dict()->at("items").as_tuple())[0] = SpaceValue::text("changed");
  copy.as_dict()->erase("obs");
  EXPECT_EQ(*(*original.as_dict()->at("items").as_tuple())[0].as_text(), "x");
  EXPECT_EQ(original.as_dict()->count("obs"), 1u);
  EXPECT_FALSE(copy == original);
}

TEST(SpaceValue, EqualityComparesVariantAndPayload) {
  EXPECT_EQ(SpaceValue::discrete(1), SpaceValue::discrete(1));
  EXPECT_FALSE(SpaceValue::discrete(1) == SpaceValue::discrete(2));
  // Same numbers, different variants.
  EXPECT_FALSE(SpaceValue::multi_binary({1}) == SpaceValue::multi_discrete({1}));
  // Tensors compare by content, not by buffer.
  EXPECT_EQ(f32_value({1.0f, 2.0f}, {2}), f32_value({1.0f, 2.0f}, {2}));
  // The elements are the same and only the shape differs, which is enough to make tensors unequal.
  EXPECT_FALSE(f32_value({1.0f, 2.0f}, {2}) == f32_value({1.0f, 2.0f}, {1, 2}));
  EXPECT_FALSE(f32_value({1.0f, 2.0f}, {2}) == f32_value({1.0f, 3.0f}, {2}));
}

TEST(SpaceValue, DebugFormShowsTheStructure) {
  SpaceValue v = dict_value({
      {"a", SpaceValue::tuple({SpaceValue::discrete(3), SpaceValue::text("q\"")})},
      {"b", f32_value({1, 2, 3, 4, 5, 6}, {2, 3})},
      {"c", SpaceValue::multi_binary({1, 0})},
      {"d", SpaceValue::dict({})},
  });
  // A tensor shows its dtype and shape but not its elements, quotes inside text are escaped, and
  // an empty dict closes up as {}.
  EXPECT_EQ(ks::debug_string(v),
            R"(Dict { "a": Tuple(Discrete(3), Text("q\"")), "b": Tensor(Float32[2, 3]), "c": MultiBinary([1, 0]), )"
            R"("d": Dict {} })");
}

}  // namespace
