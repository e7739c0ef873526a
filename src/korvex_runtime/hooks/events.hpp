// The event records the runtime hooks receive, one per moment of a route's
// life, and the route context every one of them carries. Events own all
// their fields; the route's spaces are shared handles, never copied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvex/spaces/v1/spaces.pb.h"
#include "korvex_runtime/telemetry/stats.hpp"

namespace korvex_runtime::hooks {

using SpaceValue = korvex::spaces::v1::SpaceValue;
using InfoMap = korvex::spaces::v1::MetaMap;
using SpaceHandle = std::shared_ptr<const korvex::spaces::v1::SpaceSpec>;

struct RuntimeEnvContext {
  std::string env_id;
  std::string env_component_id;
  std::string model_component_id;
  // Only in contexts of a group that drives one lane on its own.
  std::optional<std::uint32_t> env_index;

  friend bool operator==(const RuntimeEnvContext&, const RuntimeEnvContext&) = default;
};

struct EnvConnectedEvent {
  std::string session_id;
  RuntimeEnvContext context;
  std::string endpoint;  // the address the environment was reached at
};

struct ModelConnectedEvent {
  std::string session_id;
  RuntimeEnvContext context;
};

struct SessionStartedEvent {
  std::string session_id;
  RuntimeEnvContext context;
  std::string env_id;
};

struct SessionEndedEvent {
  std::string session_id;
  RuntimeEnvContext context;
  std::string reason;
  std::int64_t total_steps = 0;
  std::int64_t completed_count = 0;
};

struct SessionFailedEvent {
  std::string session_id;
  RuntimeEnvContext context;
  std::string error;  // display text of the error that ended the route
};

struct EpisodeStartedEvent {
  std::optional<std::int64_t> seed;
  std::optional<std::uint64_t> trial;
  std::string session_id;
  RuntimeEnvContext context;
  std::string episode_id;
  std::string label;
  std::int64_t number = 0;
  std::int32_t index = 0;
  bool follows_previous = false;
};

struct EpisodeCompletedEvent {
  std::optional<std::int64_t> seed;
  std::optional<std::uint64_t> trial;
  std::string session_id;
  RuntimeEnvContext context;
  std::string episode_id;
  std::string label;  // empty when the route kept no record of the episode
  std::optional<InfoMap> final_info;
  std::int64_t number = 0;
  std::int64_t steps = 0;
  double reward = 0.0;
  std::int64_t duration_ms = 0;
  std::int32_t env_index = 0;
  bool terminated = false;
  bool truncated = false;
};

struct ActionReceivedEvent {
  std::string session_id;
  RuntimeEnvContext context;
  std::string episode_id;  // of the group's first lane
  std::string label;
  std::vector<std::string> episode_ids;  // one per lane of the group
  std::vector<std::string> labels;
  std::int64_t step = 0;  // the step this action is for
  std::int32_t env_index = 0;
  SpaceHandle action_space;
  std::optional<SpaceValue> action;           // what will be sent
  std::optional<SpaceValue> received_action;  // what the model returned
};

struct StepCompletedEvent {
  std::string session_id;
  RuntimeEnvContext context;
  std::string episode_id;
  std::string label;
  std::vector<double> rewards;  // one per lane, as the environment replied
  std::optional<InfoMap> infos;
  std::int64_t step = 0;
  std::int32_t env_index = 0;
};

struct ObservationEmittedEvent {
  std::string session_id;
  RuntimeEnvContext context;
  std::string episode_id;
  std::string label;
  std::vector<std::string> episode_ids;
  std::vector<std::string> labels;
  std::int64_t step = 0;
  std::int32_t env_index = 0;
  std::uint32_t num_envs = 0;
  bool from_reset = false;
  SpaceHandle observation_space;
  std::optional<SpaceValue> observation;           // what will be used
  std::optional<SpaceValue> received_observation;  // what arrived
  std::optional<InfoMap> infos;
};

struct TelemetrySnapshotEvent {
  std::string session_id;
  RuntimeEnvContext context;
  std::vector<telemetry::TelemetryStat> stats;
  bool cumulative = false;
};

struct LogEvent {
  std::string session_id;
  RuntimeEnvContext context;
  std::string message;
  std::optional<std::string> source;
  std::uint8_t level = 1;
};

}  // namespace korvex_runtime::hooks
