/*
 * Checks how environment observations become the values an adapter reads. space_value_to_obs_map
 * picks the wanted keys out of a dict observation, or puts a whole discrete observation under
 * "<obs>", and space_value_to_value converts a single value by its space. Dict and tuple values
 * need a space of the same kind, or an error comes back. Most results are compared as debug text.
 */
#include "korvex_adapters/stateful/obs_map.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace korvex_adapters::stateful;
using korvex_adapters::apply::debug_string;
using korvex_adapters::apply::tensor_from_u8;
using korvex_adapters::apply::to_f64_vec;
namespace ks = korvex_spaces;

ks::SpaceSpec discrete() { return ks::SpaceSpec({}, ks::DType::Int64, ks::DiscreteSpec{10, 0}); }

// Keys and spaces are parallel lists, so each key must add one space. The spaces are all alike
// because only the keys matter to these tests.
ks::SpaceSpec dict_of(std::vector<std::string> keys) {
  ks::DictSpec d;
  for (auto& k : keys) {
    d.keys.push_back(k);
    d.spaces.push_back(discrete());
  }
  return ks::SpaceSpec({}, ks::DType::Unspecified, std::move(d));
}

// Each value is its key's position in the list, so "c" in {"a", "b", "c"} holds 2 and the output
// shows which entry was taken.
ks::SpaceValue dict_value(std::vector<std::string> keys) {
  ks::ValueMap m;
  for (std::size_t i = 0; i < keys.size(); ++i) m.emplace(keys[i], ks::SpaceValue::discrete(std::int64_t(i)));
  return ks::SpaceValue::dict(std::move(m));
}

std::string show(const tl::expected<korvex_adapters::apply::ObsMap, std::string>& m) {
  if (!m) return m.error();
  return debug_string(korvex_adapters::apply::Value::map(*m));
}

TEST(ObservationMap, TopLevelEntriesOrTheWholeObservation) {
  const std::string collision =
      "env observation has a top-level key '<obs>', which collides with the reserved whole-observation envelope "
      "key; rename the env key";
  struct Case {
    const char* name;
    ks::SpaceValue value;
    ks::SpaceSpec space;
    std::set<std::string, std::less<>> keys;
    std::string want;
  };
  // The wanted keys filter a dict but not a whole observation: the discrete 3 arrives under
  // "<obs>" although only "a" was asked for. An environment key named "<obs>" is an error when it
  // is among the wanted keys; otherwise it is left out like other unwanted entries.
  const Case cases[] = {
      {"chosen keys", dict_value({"a", "b", "c"}), dict_of({"a", "b", "c"}), {"a", "c"},
       R"(Map({"a": Number(0.0), "c": Number(2.0)}))"},
      {"whole observation", ks::SpaceValue::discrete(3), discrete(), {"a"}, R"(Map({"<obs>": Number(3.0)}))"},
      {"reserved key not read", dict_value({"<obs>", "a"}), dict_of({"<obs>", "a"}), {"a"},
       R"(Map({"a": Number(1.0)}))"},
      {"reserved key read", dict_value({"<obs>", "a"}), dict_of({"<obs>", "a"}), {"<obs>"}, collision},
      {"dict without dict space", dict_value({"a"}), discrete(), {"a"}, "dict observation value without a dict space"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(space_value_to_obs_map(c.value, c.space, c.keys)), c.want) << c.name;
}

TEST(ObservationMap, LeavesBecomeValues) {
  const ks::SpaceSpec mb_u8({4}, ks::DType::Uint8, ks::MultiBinarySpec{});
  const ks::SpaceSpec mb_f32({4}, ks::DType::Float32, ks::MultiBinarySpec{});
  const ks::SpaceSpec md({2}, ks::DType::Int64, ks::MultiDiscreteSpec{{5, 5}});
  const auto bits = ks::SpaceValue::multi_binary({1, 0, 1, 1});
  auto u8 = space_value_to_value(bits, mb_u8);
  ASSERT_TRUE(u8) << u8.error();
  EXPECT_EQ(u8->as_tensor()->dtype(), ks::DType::Uint8);
  EXPECT_EQ(to_f64_vec(*u8->as_tensor()), (std::vector<double>{1, 0, 1, 1}));
  // The same bits that fit a Uint8 space are refused for Float32. Only the start of the message is
  // compared.
  auto f32 = space_value_to_value(bits, mb_f32);
  ASSERT_FALSE(f32);
  EXPECT_EQ(f32.error().rfind("multibinary observation leaf: ", 0), 0U) << f32.error();
  auto multi = space_value_to_value(ks::SpaceValue::multi_discrete({3, 4}), md);
  ASSERT_TRUE(multi) << multi.error();
  EXPECT_EQ(to_f64_vec(*multi->as_tensor()), (std::vector<double>{3, 4}));
  // A discrete value becomes a plain number, not a tensor.
  EXPECT_EQ(debug_string(*space_value_to_value(ks::SpaceValue::discrete(3), discrete())), "Number(3.0)");
  // The value has two items but the space describes one, and the result holds just the item that
  // has a space.
  auto tuple = space_value_to_value(ks::SpaceValue::tuple({ks::SpaceValue::discrete(1), ks::SpaceValue::text("t")}),
                                    ks::SpaceSpec({}, ks::DType::Unspecified, ks::TupleSpec{{discrete()}}));
  ASSERT_TRUE(tuple);
  EXPECT_EQ(debug_string(*tuple), "List([Number(1.0)])");
  EXPECT_EQ(space_value_to_value(ks::SpaceValue::tuple({}), discrete()).error(),
            "tuple observation value without a tuple space");
}

}  // namespace
