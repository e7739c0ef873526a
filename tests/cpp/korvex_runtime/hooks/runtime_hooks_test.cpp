#include "korvex_runtime/hooks/runtime_hooks.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace korvex_runtime::hooks {
namespace {

template <typename T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

SpaceValue value(const char* leaf) {
  SpaceValue v;
  v.add_leaves(leaf);
  return v;
}

TEST(NoopRuntimeHooks, PassTransformsThroughAndAcceptEveryEvent) {
  auto hooks = std::make_shared<NoopRuntimeHooks>();
  ActionReceivedEvent action;
  action.action = value("frame");
  auto sent = run(hooks->transform_action(action));
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(sent->has_value());
  EXPECT_EQ((*sent)->leaves(0), "frame");

  ObservationEmittedEvent obs;
  obs.observation = value("obs");
  EXPECT_EQ((*run(hooks->transform_observation(obs)))->leaves(0), "obs");
  EXPECT_FALSE(run(hooks->transform_action(ActionReceivedEvent{}))->has_value());

  EXPECT_TRUE(run(hooks->env_connected({})).has_value());
  EXPECT_TRUE(run(hooks->episode_started({})).has_value());
  EXPECT_TRUE(run(hooks->on_telemetry({})).has_value());
  EXPECT_TRUE(run(hooks->log({})).has_value());
}

TEST(HookNames, FollowTheDispatchTable) {
  EXPECT_EQ(hook_name(HookOp::EnvConnected), "env_connected");
  EXPECT_EQ(hook_name(HookOp::TransformAction), "transform_action");
  EXPECT_EQ(hook_name(HookOp::TransformObservation), "transform_observation");
  EXPECT_EQ(hook_name(HookOp::OnTelemetry), "on_telemetry");
  EXPECT_EQ(hook_name(HookOp::SessionFailed), "session_failed");
  EXPECT_EQ(hook_name(HookOp::Log), "log");
}

}  // namespace
}  // namespace korvex_runtime::hooks
