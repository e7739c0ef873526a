/*
 * Checks that contracts built alike compare equal, that a change to one field makes them differ,
 * and that autoreset codes turn into enum values or a printable error. The equality tests start
 * from one shared sample, change a copy and compare it with an untouched one.
 */
#include "korvex_spaces/contract.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using namespace korvex_spaces;

EnvContract sample_contract() {
  EnvContract c;
  c.id = "CartPole-v1";
  c.action_space = SpaceSpec({}, DType::Int64, DiscreteSpec{2, 0});
  c.observation_space = SpaceSpec({4}, DType::Float32, BoxSpec{BoxBounds::Unbounded{true}});
  c.render_mode = "rgb_array";
  c.num_envs = 4;
  c.autoreset_mode = AutoresetMode::NEXT_STEP;
  return c;
}

TEST(EnvContract, AbsentMetadataDiffersFromAnEmptyMap) {
  EnvContract absent = sample_contract();
  EnvContract empty = sample_contract();
  empty.metadata = MetaMap{};
  EXPECT_NE(absent, empty);
  EXPECT_EQ(absent, sample_contract());
}

TEST(EnvContract, EveryFieldTakesPartInEquality) {
  const EnvContract base = sample_contract();
  // Seven copies, one for each field the sample sets plus metadata. Each copy gets a single
  // change, so a field left out of the comparison is named by its index in the failure text. A new
  // field needs its own entry here and a larger count.
  std::vector<EnvContract> changed(7, base);
  changed[0].id = "other";
  changed[1].action_space.reset();
  changed[2].observation_space = SpaceSpec({5}, DType::Float32, BoxSpec{BoxBounds::Unbounded{true}});
  changed[3].metadata = MetaMap{{"render_fps", MetaValue::integer(50)}};
  changed[4].render_mode = "";
  changed[5].num_envs = 0;
  changed[6].autoreset_mode = AutoresetMode::SAME_STEP;
  for (std::size_t i = 0; i < changed.size(); ++i) EXPECT_NE(changed[i], base) << "field " << i;
}

TEST(AutoresetMode, CodesConvertAndUnknownCodesAreRefused) {
  EXPECT_EQ(autoreset_mode_from_code(0).value(), AutoresetMode::UNSPECIFIED);
  EXPECT_EQ(autoreset_mode_from_code(1).value(), AutoresetMode::NEXT_STEP);
  EXPECT_EQ(autoreset_mode_from_code(2).value(), AutoresetMode::SAME_STEP);
  EXPECT_EQ(autoreset_mode_from_code(3).value(), AutoresetMode::DISABLED);
  // 4 is the first value past the known codes and -1 lies just below them, so both ends of the
  // range are covered. The error keeps the refused number for its text.
  auto four = autoreset_mode_from_code(4);
  ASSERT_FALSE(four.has_value());
  EXPECT_EQ(to_string(four.error()), "unknown autoreset mode 4");
  EXPECT_EQ(fmt::format("{}", autoreset_mode_from_code(-1).error()), "unknown autoreset mode -1");
  EXPECT_EQ(debug_name(AutoresetMode::SAME_STEP), "SAME_STEP");
}

}  // namespace
