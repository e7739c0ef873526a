/*
 * Checks how the two wrappers around hook calls treat a failure. observe logs a warning and
 * swallows the error, so the run goes on, while transform logs and also hands the error back as a
 * RuntimeError for the caller to act on. Log output is captured for the length of each test, so
 * the capture has to exist before the hook runs.
 */
#include "korvex_runtime/hooks/invoke.hpp"

#include <gtest/gtest.h>

#include "korvex_base/async/run_util.hpp"

#include "korvex_base/log.hpp"

namespace korvex_runtime::hooks {
namespace {

using korvex_test::run_to_end;

// Fails one observer and one transform; step_completed is not overridden and keeps the inherited
// behaviour, which the first test uses as its success case.
class FailingHooks : public RuntimeHooks {
 public:
  Outcome episode_started(EpisodeStartedEvent) override { co_return tl::unexpected(HookError{"store offline"}); }
  Transformed transform_action(ActionReceivedEvent) override { co_return tl::unexpected(HookError{"bad frame"}); }
  Transformed transform_observation(ObservationEmittedEvent) override { co_return std::nullopt; }
};

TEST(HookInvoke, FailedObserverLogsOneWarnAndGoesOn) {
  // Capturing from trace upward makes the count of one also rule out extra records at lower
  // levels.
  korvex_base::log::testing::Capture capture("trace");
  FailingHooks hooks;
  run_to_end(observe(HookOp::EpisodeStarted, hooks.episode_started({})));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, korvex_base::log::Level::Warn);
  EXPECT_EQ(records[0].target, "korvex_runtime::driver");
  EXPECT_EQ(records[0].message, "runtime hook episode_started failed: store offline");
  EXPECT_TRUE(records[0].fields.empty());

  // Drops the earlier warning so that the emptiness check covers the successful hook alone.
  capture.clear();
  run_to_end(observe(HookOp::StepCompleted, hooks.step_completed({})));
  EXPECT_TRUE(capture.records().empty());
}

TEST(HookInvoke, FailedTransformLogsAndEndsTheRouteWithAHookError) {
  korvex_base::log::testing::Capture capture("trace");
  FailingHooks hooks;
  auto out = run_to_end(transform(HookOp::TransformAction, hooks.transform_action({})));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(to_string(out.error()), "runtime hook failed: bad frame");
  EXPECT_EQ(capture.with_message("runtime hook transform_action failed: bad frame").size(), 1u);

  // A transform that returns no value is a success carrying nothing.
  auto none = run_to_end(transform(HookOp::TransformObservation, hooks.transform_observation({})));
  // The outer value means success, the inner one whether the hook supplied a replacement.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace korvex_runtime::hooks
