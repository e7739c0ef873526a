/*
 * Pins the behaviour of the metadata types: a map ordered by key bytes and a tagged value that can
 * nest lists and further maps. Values are built through static factories and read back through
 * pointer accessors, which give null when asked for a kind the value does not hold. Each test
 * builds its own data, so they can run in any order.
 */
#include "korvex_spaces/meta.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using korvex_spaces::MetaList;
using korvex_spaces::MetaMap;
using korvex_spaces::MetaValue;

TEST(MetaMap, IteratesInAscendingByteOrderOfKeys) {
  MetaMap m;
  m["b"] = MetaValue::integer(1);
  m["\xC3\xA9"] = MetaValue::integer(2);  // bytes above 0x7F sort after ASCII
  m["B"] = MetaValue::integer(3);
  m["a"] = MetaValue::integer(4);
  std::vector<std::string> keys;
  // Insertion order was b, 0xC3.., B, a, while iteration must give 0x42, 0x61, 0x62, 0xC3. A
  // signed comparison would read 0xC3 as -61 and put it first.
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
  m.insert_or_assign("a", MetaValue::text("x"));
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(*m.at("a").as_text(), "x");
}

TEST(MetaValue, EqualityIsBySameVariantAndPayload) {
  struct Case {
    MetaValue a;
    MetaValue b;
    bool equal;
  };
  // No numeric conversion takes part in equality, and a NaN payload makes a value unequal even to
  // its own copy.
  const Case cases[] = {
      {MetaValue::null(), MetaValue(), true},
      {MetaValue::integer(1), MetaValue::number(1.0), false},
      {MetaValue::integer(1), MetaValue::boolean(true), false},
      {MetaValue::number(std::nan("")), MetaValue::number(std::nan("")), false},
      {MetaValue::number(-0.0), MetaValue::number(0.0), true},
      {MetaValue::text("a"), MetaValue::bytes({'a'}), false},
      {MetaValue::list({MetaValue::integer(1), MetaValue::null()}),
       MetaValue::list({MetaValue::integer(1), MetaValue::null()}), true},
      {MetaValue::list({MetaValue::integer(1)}), MetaValue::list({MetaValue::integer(1), MetaValue::null()}), false},
      {MetaValue::map({{"k", MetaValue::text("v")}}), MetaValue::map({{"k", MetaValue::text("v")}}), true},
      {MetaValue::map({{"k", MetaValue::text("v")}}), MetaValue::map({{"j", MetaValue::text("v")}}), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal) << "case " << i;
  }
}

TEST(MetaValue, KindsFollowTheVariantOrderAndAccessorsMatchTheirKind) {
  const MetaValue values[] = {MetaValue::null(),     MetaValue::boolean(true), MetaValue::integer(-5),
                              MetaValue::number(2.5), MetaValue::text("t"),     MetaValue::bytes({1, 2}),
                              MetaValue::list({}),    MetaValue::map({})};
  // The array holds the kinds in numeric order, so index 2 (integer) must report kind 2;
  // reordering the variant fails here.
  for (std::size_t i = 0; i < std::size(values); ++i)
    EXPECT_EQ(static_cast<std::size_t>(values[i].kind()), i);
  EXPECT_EQ(*values[2].as_int(), -5);
  EXPECT_EQ(values[2].as_float(), nullptr);
  EXPECT_EQ(values[3].as_int(), nullptr);
  EXPECT_TRUE(*values[1].as_bool());
}

TEST(MetaValue, CopiesNestedMapsDeeply) {
  MetaValue outer = MetaValue::map({{"inner", MetaValue::list({MetaValue::integer(1)})}});
  MetaValue copy = outer;
  // The change goes through two nested levels; if the copy shared the inner list, the outer value
  // would report size 2.
  copy.as_map()->at("inner").as_list()->push_back(MetaValue::integer(2));
  EXPECT_EQ(outer.as_map()->at("inner").as_list()->size(), 1u);
  EXPECT_NE(outer, copy);
}

}  // namespace
