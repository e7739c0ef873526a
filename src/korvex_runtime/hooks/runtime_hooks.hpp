// The observer interface of the runtime driver: one operation per moment of
// a route, each with a body that does nothing, so an implementation overrides
// only what it needs. The two transforms may replace the action about to be
// sent and the observation about to be used; by default they pass them on.
//
// Hooks are shared between the route's task and its telemetry ticker, so an
// implementation must accept calls from different tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex_runtime/error.hpp"
#include "korvex_runtime/hooks/events.hpp"

namespace korvex_runtime::hooks {

// The operations in dispatch-table order.
enum class HookOp : std::uint8_t {
  EnvConnected,
  ModelConnected,
  SessionStarted,
  EpisodeStarted,
  EpisodeCompleted,
  ActionReceived,
  TransformAction,
  StepCompleted,
  ObservationEmitted,
  TransformObservation,
  SessionEnded,
  OnTelemetry,
  SessionFailed,
  Log,
};

// "env_connected", ..., "log": the names failures are logged under.
std::string_view hook_name(HookOp op);

class RuntimeHooks {
 public:
  using Outcome = asio::awaitable<tl::expected<void, HookError>>;
  using Transformed = asio::awaitable<tl::expected<std::optional<SpaceValue>, HookError>>;

  virtual ~RuntimeHooks() = default;

  // False when the hook does nothing with the event (an observer that drops
  // it, a transform that passes its input on): the caller may then skip
  // building the event at all.
  virtual bool listens(HookOp /*op*/) const { return true; }

  virtual Outcome env_connected(EnvConnectedEvent event);
  virtual Outcome model_connected(ModelConnectedEvent event);
  virtual Outcome session_started(SessionStartedEvent event);
  virtual Outcome episode_started(EpisodeStartedEvent event);
  virtual Outcome episode_completed(EpisodeCompletedEvent event);
  virtual Outcome action_received(ActionReceivedEvent event);
  // The action to send instead of `event.action`; none sends no action.
  virtual Transformed transform_action(ActionReceivedEvent event);
  virtual Outcome step_completed(StepCompletedEvent event);
  virtual Outcome observation_emitted(ObservationEmittedEvent event);
  // The observation to use instead of `event.observation`.
  virtual Transformed transform_observation(ObservationEmittedEvent event);
  virtual Outcome session_ended(SessionEndedEvent event);
  virtual Outcome on_telemetry(TelemetrySnapshotEvent event);
  virtual Outcome session_failed(SessionFailedEvent event);
  virtual Outcome log(LogEvent event);
};

using SharedHooks = std::shared_ptr<RuntimeHooks>;

// Overrides nothing: every event is dropped and the transforms pass their
// input on unchanged.
class NoopRuntimeHooks final : public RuntimeHooks {
 public:
  bool listens(HookOp /*op*/) const override { return false; }
};

}  // namespace korvex_runtime::hooks
