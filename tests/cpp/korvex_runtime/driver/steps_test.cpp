/*
 * Checks how a RuntimeDriver sends environment steps and how a step that hangs, throws or is
 * refused by a hook ends the route. The tests script a fake environment, drive the route to its
 * end, and compare the recorded steps or the error text.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"

namespace korvex_runtime::testing {
namespace {

TEST(Steps, StepRequestsCarryTheTimeoutAndTheGroupsLanes) {
  // Two separately stepped lanes and two one-step episodes give two step requests, each naming one
  // lane and one episode.
  auto spec = make_spec(kDisabled, 2, true);
  spec.max_episodes = 2;
  spec.step_timeout = Duration(1, 500'000'000);
  FakeEnv env;
  env.script()->episode_length = 1;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(FakeModel()), nullptr);
  ASSERT_TRUE(drive(std::move(driver)));
  const auto& steps = env.script()->steps;
  ASSERT_EQ(steps.size(), 2u);
  std::set<std::uint32_t> lanes;
  for (const auto& step : steps) {
    EXPECT_EQ(step.timeout_ms(), 1500u);
    ASSERT_EQ(step.env_indices_size(), 1);
    ASSERT_EQ(step.episode_ids_size(), 1);
    EXPECT_FALSE(step.episode_ids(0).empty());
    // Collected in a set because the order in which the lanes step is not part of the contract.
    lanes.insert(step.env_indices(0));
  }
  EXPECT_EQ(lanes, (std::set<std::uint32_t>{0, 1}));
}

TEST(Steps, TimeoutTooLargeForMillisecondsSaturates) {
  auto spec = make_spec();
  spec.max_episodes = 1;
  spec.step_timeout = Duration::max();
  FakeEnv env;
  env.script()->episode_length = 1;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(FakeModel()), nullptr);
  ASSERT_TRUE(drive(std::move(driver)));
  ASSERT_EQ(env.script()->steps.size(), 1u);
  // The largest signed 64-bit value: the conversion must clamp there and not wrap to a short
  // timeout.
  EXPECT_EQ(env.script()->steps[0].timeout_ms(), 9223372036854775807u);
}

TEST(Steps, HungStepFailsWithItsTimeoutAtTheStepItWasFor) {
  auto spec = make_spec();
  spec.step_timeout = Duration::from_millis(200);
  FakeEnv env;
  env.script()->hang_step = true;
  FakeModel model;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(model), nullptr);
  auto outcome = drive(std::move(driver));
  // No step has finished, yet the message says step 1, since it names the step being attempted.
  EXPECT_EQ(error_text(outcome), "env.step timed out on route e1 component local-env at runtime step 1 after 200ms");
  // The failed step's handle went back to its group; shutdown closed the env.
  EXPECT_EQ(env.script()->closes, 1);
}

TEST(Steps, ExceptionEscapingAnEnvironmentTaskFailsTheRoute) {
  FakeEnv env;
  env.script()->throw_on_step = true;
  RuntimeDriver driver(make_spec(), env, std::optional<FakeModel>(FakeModel()), nullptr);
  auto outcome = drive(std::move(driver));
  // The exception's text is kept, wrapped in a protocol error, instead of escaping from the
  // driver.
  EXPECT_EQ(error_text(outcome), "protocol error: env operation task failed: environment exploded");
}

// Refuses each action with a HookError, which the driver must turn into the route's error before
// the environment sees a step.
class FailingTransformHooks : public hooks::RuntimeHooks {
 public:
  Transformed transform_action(hooks::ActionReceivedEvent) override {
    co_return tl::unexpected(HookError{"no actions today"});
  }
};

TEST(Steps, FailingActionTransformEndsTheRouteBeforeTheStep) {
  FakeEnv env;
  RuntimeDriver driver(make_spec(), env, std::optional<FakeModel>(FakeModel()),
                       std::make_shared<FailingTransformHooks>());
  auto outcome = drive(std::move(driver));
  EXPECT_EQ(error_text(outcome), "runtime hook failed: no actions today");
  EXPECT_TRUE(env.script()->steps.empty());
}

}  // namespace
}  // namespace korvex_runtime::testing
