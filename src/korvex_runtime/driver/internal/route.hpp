// Everything one route run holds: the driver's own fields, the route
// bookkeeping, the groups of lanes with their chunk queues and predict slots,
// the set of environment tasks in flight and the one grouped predict. Only
// the route's own task (on a strand, or on an executor that runs one thing at
// a time) touches it; environment tasks reach it only
// through what they send back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>

#include "korvex/env/v1/env.pb.h"
#include "korvex/model/v1/model.pb.h"
#include "korvex_base/async/cancellation_token.hpp"
#include "korvex_base/async/oneshot.hpp"
#include "korvex_base/duration.hpp"
#include "korvex_base/log.hpp"
#include "korvex_runtime/driver/internal/task_set.hpp"
#include "korvex_runtime/driver/sides.hpp"
#include "korvex_runtime/hooks/runtime_hooks.hpp"
#include "korvex_runtime/predict_scheduler.hpp"
#include "korvex_runtime/route_state.hpp"
#include "korvex_runtime/session_spec.hpp"
#include "korvex_runtime/telemetry/aggregator.hpp"

namespace korvex_runtime::driver {

using korvex::model::v1::PredictRequest;
using Clock = std::chrono::steady_clock;

// The leaf slabs of one action value: what one environment step sends.
using ActionFrame = std::vector<std::string>;
using Chunk = std::deque<ActionFrame>;

enum class GroupState : std::uint8_t { Idle = 0, Stepping = 1, Resetting = 2, Finished = 3 };

struct PredictIdle {};
struct PredictQueued {
  PredictRequest request;
};
struct PredictInFlight {
  // The frames it will answer for were discarded meanwhile.
  bool stale = false;
};
struct PredictReady {
  Chunk chunk;
};
using PredictState = std::variant<PredictIdle, PredictQueued, PredictInFlight, PredictReady>;

struct StagedReset {
  std::vector<std::string> episode_ids;
  std::vector<std::uint64_t> ordinals;
};

// Lanes driven together: one per lane when the environment steps lanes
// individually, else one for the whole environment.
struct Group {
  // Present while the group is idle; away with its step or reset task.
  std::shared_ptr<EnvSide> env;
  GroupState state = GroupState::Idle;
  std::vector<std::uint32_t> env_indices;
  std::vector<std::size_t> lanes;  // route-state slot positions
  bool per_lane = false;
  bool all_lanes = true;
  Chunk chunk_queue;
  PredictState prediction;
  std::optional<PredictRequest> prepared_request;
  std::optional<StagedReset> staged_reset;
  // Episodes that begin on the lane's next step under environment-owned
  // autoreset, by env index.
  std::map<std::uint32_t, std::string> pending_rolls;
  Clock::time_point round_started;
  std::uint64_t steps = 0;
  std::vector<korvex::model::v1::ObservationHistoryFrame> history_rows;
  std::uint64_t reset_rounds = 0;
};

// What the driver is built with and keeps for the run.
struct DriverFields {
  RuntimeSessionSpec spec;
  std::shared_ptr<EnvSide> env;
  // Absent while a grouped predict holds it.
  std::shared_ptr<ModelSide> model;
  hooks::SharedHooks hooks;
  std::unique_ptr<PredictScheduler> scheduler;
  std::string cancellation_reason = "cancelled by caller";
  std::vector<std::string> pending_evictions;
  hooks::SpaceHandle action_space;
  hooks::SpaceHandle observation_space;
  std::uint32_t prefetch_lead = 0;
  bool history_negotiated = false;
  bool warned_mid_chunk = false;
  bool warned_trial_option = false;
};

// Where one request of a grouped predict came from.
struct RequestContext {
  std::optional<korvex::model::v1::AdapterContext> context;
  std::size_t group = 0;
  std::uint64_t request_bytes = 0;
};

struct PredictOutcome {
  std::vector<RequestContext> contexts;
  std::shared_ptr<ModelSide> model;
  korvex_base::Duration elapsed;
  // One entry per request, or one error for the whole grouped predict.
  std::variant<GroupedPrediction, RuntimeError> result;
};

// The one grouped predict in flight. It runs on the route's strand and is
// stopped by `stop`, which is emitted there too.
struct PredictSlot {
  korvex_base::async::OneshotReceiver<PredictOutcome> outcome;
  std::shared_ptr<asio::cancellation_signal> stop;
};

struct Route {
  Route(DriverFields fields, asio::any_io_executor strand, asio::any_io_executor task_executor,
        korvex_base::async::CancellationToken cancel);

  DriverFields d;
  asio::any_io_executor strand;
  RouteState state;
  std::shared_ptr<telemetry::SharedAggregator> telemetry;
  TaskSet tasks;
  std::optional<PredictSlot> predict;
  korvex_base::async::CancellationToken cancel;
  std::vector<Group> groups;
  korvex_base::log::Span span;
};

}  // namespace korvex_runtime::driver
