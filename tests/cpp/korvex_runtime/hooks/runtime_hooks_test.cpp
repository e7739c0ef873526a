/*
 * Checks that the no-op hooks return transform input unchanged and report success for the observer
 * events tried here, and that hook operations map to their snake_case names.
 */
#include "korvex_runtime/hooks/runtime_hooks.hpp"

#include <gtest/gtest.h>

#include "korvex_base/async/run_util.hpp"

namespace korvex_runtime::hooks {
namespace {

using korvex_test::run_to_end;

// Builds a value with a single leaf, enough to recognise it after a transform.
SpaceValue value(const char* leaf) {
  SpaceValue v;
  v.add_leaves(leaf);
  return v;
}

TEST(NoopRuntimeHooks, PassTransformsThroughAndAcceptEveryEvent) {
  auto hooks = std::make_shared<NoopRuntimeHooks>();
  ActionReceivedEvent action;
  action.action = value("frame");
  auto sent = run_to_end(hooks->transform_action(action));
  ASSERT_TRUE(sent.has_value());
  // Two layers are checked before reading: the hook succeeded, and it returned a value.
  ASSERT_TRUE(sent->has_value());
  EXPECT_EQ((*sent)->leaves(0), "frame");

  ObservationEmittedEvent obs;
  obs.observation = value("obs");
  EXPECT_EQ((*run_to_end(hooks->transform_observation(obs)))->leaves(0), "obs");
  // An event without an action gives back no value; the hook does not make up an empty one.
  EXPECT_FALSE(run_to_end(hooks->transform_action(ActionReceivedEvent{}))->has_value());

  EXPECT_TRUE(run_to_end(hooks->env_connected({})).has_value());
  EXPECT_TRUE(run_to_end(hooks->episode_started({})).has_value());
  EXPECT_TRUE(run_to_end(hooks->on_telemetry({})).has_value());
  EXPECT_TRUE(run_to_end(hooks->log({})).has_value());
}

TEST(HookNames, FollowTheDispatchTable) {
  // These names end up in the log line of a failed hook, so renaming one changes what operators
  // search for.
  EXPECT_EQ(hook_name(HookOp::EnvConnected), "env_connected");
  EXPECT_EQ(hook_name(HookOp::TransformAction), "transform_action");
  EXPECT_EQ(hook_name(HookOp::TransformObservation), "transform_observation");
  EXPECT_EQ(hook_name(HookOp::OnTelemetry), "on_telemetry");
  EXPECT_EQ(hook_name(HookOp::SessionFailed), "session_failed");
  EXPECT_EQ(hook_name(HookOp::Log), "log");
}

}  // namespace
}  // namespace korvex_runtime::hooks
