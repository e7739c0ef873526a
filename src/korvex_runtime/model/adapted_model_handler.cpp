/*
 * Serves predict, reset and close requests by looking up the route of an environment id and
 * running the model's part as a job on the blocking executor. Routes, counters and the model live
 * in one shared state, which each job also owns, so a job stays valid if the handler goes away
 * first. Locks are taken in short scopes that end before a coroutine suspends.
 */
#include "korvex_runtime/model/adapted_model_handler.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "korvex_runtime/model/internal/blocking.hpp"
#include "korvex_runtime/model/internal/handler_state.hpp"
#include "korvex_runtime/model/internal/route_predict.hpp"

namespace korvex_runtime::model {

AdaptedModelHandler::AdaptedModelHandler(std::shared_ptr<PredictFn> predict, std::shared_ptr<RouteResolver> resolver,
                                         asio::any_io_executor blocking)
    : state_(std::make_shared<detail::HandlerState>(std::move(predict), std::move(resolver), std::move(blocking))) {}

std::shared_ptr<detail::RouteEntry> AdaptedModelHandler::entry(const std::string& env_id) const {
  return state_->entry(env_id);
}

std::uint32_t AdaptedModelHandler::spec_less_horizon(const std::string& env_id) const {
  return state_->spec_less_horizon(env_id);
}

std::optional<HeldState> AdaptedModelHandler::held_state() const {
  HeldState out;
  // The map lock keeps the slots in place, but the counters are atomics read without the entries'
  // locks, so the sums may mix values from slightly different moments.
  std::lock_guard lock(state_->routes_mu);
  for (const auto& [id, slot] : state_->routes) {
    out.episodes += slot.held->episodes.load(std::memory_order_relaxed);
    out.bytes += slot.held->bytes.load(std::memory_order_relaxed);
  }
  return out;
}

// Reads and zeroes in one atomic step, so time added by a running job lands in this reading or the
// next.
std::uint64_t AdaptedModelHandler::take_adapter_ns() { return state_->adapter_ns.exchange(0); }

std::shared_ptr<ModelRouteSetup> AdaptedModelHandler::route_setup() const {
  // `AdaptedRouteSetup` dereferences the resolver without a check, so none is made when the
  // resolver is null.
  if (!state_->resolver) return nullptr;
  return std::make_shared<AdaptedRouteSetup>(state_);
}

asio::awaitable<Result<PredictFrames>> AdaptedModelHandler::predict_chunked(ModelObservation observation) {
  auto state = state_;
  auto entry = state->entry(observation.context.env_id);
  // The 1 is a filler: a configured route takes the `predict_route` branch, which never reads this
  // value.
  const std::uint32_t spec_less_horizon = entry ? 1 : state->spec_less_horizon(observation.context.env_id);
  auto job = [state, entry, observation = std::move(observation), spec_less_horizon]() -> Result<PredictFrames> {
    if (entry) {
      return detail::predict_route(*entry, *state->predict, observation, state->adapter_ns, state->warned_short_chunk);
    }
    return state->predict->predict_spec_less_chunked(observation, spec_less_horizon);
  };
  auto outcome = co_await detail::run_blocking(state->blocking, std::move(job));
  // `outcome` has two layers: the outer error means the job itself broke off, the inner one is the
  // job's own result.
  if (!outcome) co_return tl::unexpected(Error::internal(fmt::format("predict task panicked: {}", outcome.error())));
  co_return std::move(*outcome);
}

asio::awaitable<Result<std::vector<korvex_spaces::SpaceValue>>> AdaptedModelHandler::predict(
    ModelObservation observation) {
  auto frames = co_await predict_chunked(std::move(observation));
  if (!frames) co_return tl::unexpected(std::move(frames.error()));
  co_return std::move(frames->actions);
}

asio::awaitable<Result<void>> AdaptedModelHandler::reset_adapter(std::string env_id,
                                                                 std::vector<std::string> episode_ids) {
  auto state = state_;
  if (auto entry = state->entry(env_id)) {
    std::lock_guard lock(entry->mu);
    // No ids means the whole route: every buffer goes, and the model is not told, as there is no
    // episode to name.
    if (episode_ids.empty()) {
      entry->buffers.clear();
    } else {
      for (const auto& id : episode_ids) entry->buffers.evict(id);
    }
    // Published under the entry's lock, so the counters match the buffers just changed.
    entry->publish_held();
  }
  if (episode_ids.empty()) co_return Result<void>{};
  auto job = [state, ids = std::move(episode_ids)]() -> Result<void> {
    for (const auto& id : ids) {
      // The first refusal ends the loop, so later ids are not reported to the model although their
      // buffers are already evicted.
      if (auto ok = state->predict->on_episode_end(id); !ok) return ok;
    }
    return {};
  };
  auto outcome = co_await detail::run_blocking(state->blocking, std::move(job));
  if (!outcome) {
    co_return tl::unexpected(Error::internal(fmt::format("on_episode_end task panicked: {}", outcome.error())));
  }
  co_return std::move(*outcome);
}

asio::awaitable<Result<void>> AdaptedModelHandler::on_close() {
  auto state = state_;
  {
    // The lock order is `routes_mu`, then an entry's `mu`; taking them the other way round
    // elsewhere could deadlock.
    std::lock_guard routes(state->routes_mu);
    for (auto& [id, slot] : state->routes) {
      std::lock_guard lock(slot.entry->mu);
      slot.entry->buffers.clear();
      slot.entry->publish_held();
    }
  }
  auto job = [state]() { return state->predict->on_close(); };
  auto outcome = co_await detail::run_blocking(state->blocking, std::move(job));
  if (!outcome) co_return tl::unexpected(Error::internal(fmt::format("on_close task panicked: {}", outcome.error())));
  co_return std::move(*outcome);
}

}  // namespace korvex_runtime::model
