// The system's model handler: one route per environment id over the user's
// predict callables. A configured route adapts observations and actions with
// its plan and keeps per-episode frame history; a spec-less route hands the
// raw observation to the model. Every model call runs on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "korvex_runtime/model/model_handler.hpp"
#include "korvex_runtime/model/predict_fn.hpp"
#include "korvex_runtime/model/route_resolver.hpp"

namespace korvex_runtime::model {

namespace detail {
struct HandlerState;
struct RouteEntry;
}  // namespace detail

// The handler's route companion; shares the handler's maps and holds no
// state of its own.
class AdaptedRouteSetup final : public ModelRouteSetup {
 public:
  explicit AdaptedRouteSetup(std::shared_ptr<detail::HandlerState> state) : state_(std::move(state)) {}

  asio::awaitable<Result<RouteNeeds>> resolve_adapter(std::string env_id, ContractHandle contract,
                                                      std::uint32_t execution_horizon, bool delivers_history) override;
  asio::awaitable<void> release_adapter(std::string env_id) override;

 private:
  std::shared_ptr<detail::HandlerState> state_;
};

class AdaptedModelHandler final : public ModelHandler {
 public:
  // `blocking` runs every call into the model and the route resolver's
  // callers' model work; a null resolver serves every route spec-less.
  AdaptedModelHandler(std::shared_ptr<PredictFn> predict, std::shared_ptr<RouteResolver> resolver,
                      asio::any_io_executor blocking);

  asio::awaitable<Result<std::vector<korvex_spaces::SpaceValue>>> predict(ModelObservation observation) override;
  asio::awaitable<Result<PredictFrames>> predict_chunked(ModelObservation observation) override;
  asio::awaitable<std::vector<Result<PredictFrames>>> predict_grouped(
      std::vector<ModelObservation> observations) override;
  // Always a pair, (0, 0) without routes.
  std::optional<HeldState> held_state() const override;
  std::uint64_t take_adapter_ns() override;
  std::shared_ptr<ModelRouteSetup> route_setup() const override;
  asio::awaitable<Result<void>> reset_adapter(std::string env_id, std::vector<std::string> episode_ids) override;
  asio::awaitable<Result<void>> on_close() override;

  // The configured entry of a route, if any.
  std::shared_ptr<detail::RouteEntry> entry(const std::string& env_id) const;
  // The stored spec-less horizon, 1 when none is stored.
  std::uint32_t spec_less_horizon(const std::string& env_id) const;

 private:
  std::shared_ptr<detail::HandlerState> state_;
};

}  // namespace korvex_runtime::model
