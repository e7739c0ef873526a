/*
 * Drives one session to its end on scripted fakes with a null hooks pointer: a limit of one
 * two-step episode must give an outcome counting one completed episode.
 */
#include "korvex_runtime/runtime_driver.hpp"

#include <gtest/gtest.h>

#include "driver/fakes.hpp"

namespace korvex_runtime::testing {
namespace {

TEST(RuntimeDriver, WithoutHooksRunsOnTheNoOpHooks) {
  auto spec = make_spec();
  spec.max_episodes = 1;
  FakeEnv env;
  env.script()->episode_length = 2;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(FakeModel()), nullptr);
  auto outcome = drive(std::move(driver));
  ASSERT_TRUE(outcome) << error_text(outcome);
  EXPECT_EQ(outcome->completed_count, 1);
}

}  // namespace
}  // namespace korvex_runtime::testing
