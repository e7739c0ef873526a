/*
 * Checks how the driver treats observers that fail or change data: a failing hook costs a warning
 * and not the run, and a transform may remove a value before it is passed on. Each test runs a
 * short route against the fakes through drive, then reads the report together with the captured
 * log or the requests the model received.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "korvex_base/log.hpp"

namespace korvex_runtime::testing {
namespace {

using korvex_base::log::testing::Capture;

class FailingObservers : public hooks::RuntimeHooks {
 public:
  // The failure is returned as a value, not thrown.
  Outcome episode_started(hooks::EpisodeStartedEvent) override { co_return tl::unexpected(HookError{"sink full"}); }
  Outcome step_completed(hooks::StepCompletedEvent) override { co_return tl::unexpected(HookError{"sink full"}); }
};

TEST(HookCalls, FailingObserversOnlyWarnAndTheRouteRunsOn) {
  Capture capture("info");
  auto spec = make_spec();
  spec.max_episodes = 1;
  FakeEnv env;
  env.script()->episode_length = 2;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(FakeModel()), std::make_shared<FailingObservers>());
  auto outcome = drive(std::move(driver));
  ASSERT_TRUE(outcome) << error_text(outcome);
  EXPECT_EQ(outcome->total_steps, 2);
  auto started = capture.with_message("runtime hook episode_started failed: sink full");
  // One episode gives one warning here and its two steps give two below, so a failing hook is
  // called again each time and not switched off after its first error.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].spans, "korvex.route{session_id=s1 env_id=e1 num_envs=1 lanes=false}");
  EXPECT_EQ(capture.with_message("runtime hook step_completed failed: sink full").size(), 2u);
}

class DroppingObservationTransform : public hooks::RuntimeHooks {
 public:
  Transformed transform_observation(hooks::ObservationEmittedEvent) override { co_return std::nullopt; }
};

TEST(HookCalls, TransformsAreTimedAndMayDropTheValue) {
  auto spec = make_spec();
  spec.max_episodes = 1;
  FakeEnv env;
  env.script()->episode_length = 1;
  FakeModel model;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(model),
                       std::make_shared<DroppingObservationTransform>());
  auto outcome = drive(std::move(driver));
  ASSERT_TRUE(outcome) << error_text(outcome);
  ASSERT_EQ(model.script()->predicts.size(), 1u);
  // The predict is still sent; only its observation is missing.
  EXPECT_FALSE(model.script()->predicts[0][0].has_observation());
  // The action transform is not overridden, yet it is timed as well. One predict and one step give
  // each operation a count of 1.
  for (const char* op : {"runner.transform_observation", "runner.transform_action"}) {
    auto stat = std::find_if(outcome->telemetry.begin(), outcome->telemetry.end(),
                             [&](const auto& s) { return s.op == op && s.metric == "rpc.total"; });
    ASSERT_NE(stat, outcome->telemetry.end()) << op;
    EXPECT_EQ(stat->count, 1u) << op;
  }
}

}  // namespace
}  // namespace korvex_runtime::testing
