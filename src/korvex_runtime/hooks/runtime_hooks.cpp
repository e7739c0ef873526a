/*
 * Supplies the default bodies of the hook interface and the names of its operations. The observers
 * share one coroutine that finishes with success, while the two transforms hand back the value
 * taken from their event, so a class that overrides nothing leaves actions and observations as
 * they were.
 */
#include "korvex_runtime/hooks/runtime_hooks.hpp"

#include <array>
#include <utility>

namespace korvex_runtime::hooks {

namespace {

// Indexed by the numeric value of `HookOp`, so the entries must keep the enum's order:
// `TransformAction` is 6 and finds "transform_action". A new operation needs its name at the same
// place here.
constexpr std::array<std::string_view, 14> kNames = {
    "env_connected",    "model_connected",     "session_started", "episode_started",       "episode_completed",
    "action_received",  "transform_action",    "step_completed",  "observation_emitted",   "transform_observation",
    "session_ended",    "on_telemetry",        "session_failed",  "log",
};

RuntimeHooks::Outcome succeed() { co_return tl::expected<void, HookError>{}; }

}  // namespace

std::string_view hook_name(HookOp op) {
  auto i = static_cast<std::size_t>(op);
  // A value past the table, such as 14, gives "unknown" instead of an out-of-bounds read.
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

RuntimeHooks::Outcome RuntimeHooks::env_connected(EnvConnectedEvent) { return succeed(); }
RuntimeHooks::Outcome RuntimeHooks::model_connected(ModelConnectedEvent) { return succeed(); }
RuntimeHooks::Outcome RuntimeHooks::session_started(SessionStartedEvent) { return succeed(); }
RuntimeHooks::Outcome RuntimeHooks::episode_started(EpisodeStartedEvent) { return succeed(); }
RuntimeHooks::Outcome RuntimeHooks::episode_completed(EpisodeCompletedEvent) { return succeed(); }
RuntimeHooks::Outcome RuntimeHooks::action_received(ActionReceivedEvent) { return succeed(); }
RuntimeHooks::Outcome RuntimeHooks::step_completed(StepCompletedEvent) { return succeed(); }
RuntimeHooks::Outcome RuntimeHooks::observation_emitted(ObservationEmittedEvent) { return succeed(); }
RuntimeHooks::Outcome RuntimeHooks::session_ended(SessionEndedEvent) { return succeed(); }
RuntimeHooks::Outcome RuntimeHooks::on_telemetry(TelemetrySnapshotEvent) { return succeed(); }
RuntimeHooks::Outcome RuntimeHooks::session_failed(SessionFailedEvent) { return succeed(); }
RuntimeHooks::Outcome RuntimeHooks::log(LogEvent) { return succeed(); }

RuntimeHooks::Transformed RuntimeHooks::transform_action(ActionReceivedEvent event) {
  co_return std::move(event.action);
}

RuntimeHooks::Transformed RuntimeHooks::transform_observation(ObservationEmittedEvent event) {
  co_return std::move(event.observation);
}

}  // namespace korvex_runtime::hooks
