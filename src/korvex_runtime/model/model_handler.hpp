// What the model server, the local run and the worker call: predicts for
// routes (one per environment id) and the per-route adapter state, and the
// companion that creates and forgets routes. Implementations are shared by
// handle and must be safe to call from several threads at once. The model
// server may run a call on the thread that read its request, which serves
// every stream: an implementation hands long work (the model itself) to
// threads of its own and only suspends on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "korvex_runtime/model/predict_frames.hpp"
#include "korvex_runtime/model/records.hpp"
#include "korvex_runtime/model/result.hpp"
#include "korvex_runtime/model/route_config.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex_runtime::model {

struct HeldState {
  std::uint64_t episodes = 0;  // episodes with frame history
  std::uint64_t bytes = 0;     // tensor bytes held in frame windows

  bool operator==(const HeldState&) const = default;
};

class ModelRouteSetup {
 public:
  virtual ~ModelRouteSetup() = default;
  // Creates or replaces the route of `env_id` for an environment whose
  // actions the runtime executes `execution_horizon` at a time.
  virtual asio::awaitable<Result<RouteNeeds>> resolve_adapter(std::string env_id, ContractHandle contract,
                                                              std::uint32_t execution_horizon,
                                                              bool delivers_history) = 0;
  // Forgets the route; an id without a route succeeds. No model callback.
  virtual asio::awaitable<void> release_adapter(std::string env_id) = 0;
};

class ModelHandler {
 public:
  virtual ~ModelHandler() = default;

  // The first frame of predict_chunked; replay frames are dropped.
  virtual asio::awaitable<Result<std::vector<korvex_spaces::SpaceValue>>> predict(ModelObservation observation) = 0;
  // The route is the observation context's env_id.
  virtual asio::awaitable<Result<PredictFrames>> predict_chunked(ModelObservation observation) = 0;
  // Exactly one entry per observation, in order; a failure of the whole
  // group is repeated into every entry.
  virtual asio::awaitable<std::vector<Result<PredictFrames>>> predict_grouped(
      std::vector<ModelObservation> observations) = 0;
  // Summed over all routes; never waits for a predict in progress.
  virtual std::optional<HeldState> held_state() const = 0;
  // Adapter nanoseconds since the previous call (read and reset atomically).
  virtual std::uint64_t take_adapter_ns() = 0;
  // Present exactly when the handler resolves routes; without one every
  // route is served spec-less.
  virtual std::shared_ptr<ModelRouteSetup> route_setup() const = 0;
  // An empty list clears the route's history without a callback; otherwise
  // the listed episodes are dropped and announced to the model in order.
  virtual asio::awaitable<Result<void>> reset_adapter(std::string env_id, std::vector<std::string> episode_ids) = 0;
  // Clears every route's history, then closes the model once.
  virtual asio::awaitable<Result<void>> on_close() = 0;
};

}  // namespace korvex_runtime::model
