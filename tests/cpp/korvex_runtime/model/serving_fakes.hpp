// Fakes for the serving tests: a model handler whose predicts answer a
// chosen number of Box(2) actions per lane (optionally after a delay, and
// with a close that may take long), a route setup that records what it is
// asked, and wire requests built for them.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "korvex_grpc/wire/spec.hpp"
#include "korvex_runtime/model/model_handler.hpp"
#include "korvex_runtime/model/model_fixtures.hpp"

namespace korvex_runtime::model::testing {

namespace pb = ::korvex::model::v1;

// Stands in for the route setup: each coroutine appends the env id it was given under mu and
// finishes without awaiting, so a test can check afterwards which routes were resolved and
// released, and in what order.
class RecordingSetup final : public ModelRouteSetup {
 public:
  asio::awaitable<Result<RouteNeeds>> resolve_adapter(std::string env_id, ContractHandle, std::uint32_t horizon,
                                                      bool history) override {
    // No co_await may be added while this guard lives: the coroutine could then resume on another
    // thread and unlock a mutex that thread does not own.
    std::lock_guard lock(mu);
    resolved.push_back(env_id);
    RouteNeeds needs;
    if (history) needs.history = HistoryNeeds{{"q"}, false};
    needs.native_chunk = native_chunk;
    co_return needs;
  }
  asio::awaitable<void> release_adapter(std::string env_id) override {
    std::lock_guard lock(mu);
    released.push_back(env_id);
    co_return;
  }
  // Returns a copy made under the lock, so a test can look at it while the runtime's threads still
  // append.
  std::vector<std::string> released_ids() {
    std::lock_guard lock(mu);
    return released;
  }

  std::mutex mu;
  std::vector<std::string> resolved;
  std::vector<std::string> released;
  // Copied into the needs of every resolved route. Set it before serving starts, since a test's
  // plain write does not take mu.
  std::optional<std::uint32_t> native_chunk;
};

// predict and predict_grouped both go through predict_chunked, so the counter, the delay and the
// action count apply per observation, whichever entry point is used.
class FakeHandler final : public ModelHandler {
 public:
  // Actions answered per lane count: lanes + extra_actions.
  int extra_actions = 0;
  std::chrono::milliseconds predict_delay{0};
  std::chrono::milliseconds close_delay{0};
  std::shared_ptr<RecordingSetup> setup;
  // Atomic because coroutines raise it on runtime threads while the test thread may read it.
  std::atomic<int> predicts{0};
  std::atomic<int> closes{0};

  asio::awaitable<Result<std::vector<korvex_spaces::SpaceValue>>> predict(ModelObservation observation) override {
    auto frames = co_await predict_chunked(std::move(observation));
    if (!frames) co_return tl::unexpected(std::move(frames).error());
    co_return std::move(frames->actions);
  }
  asio::awaitable<Result<PredictFrames>> predict_chunked(ModelObservation observation) override {
    // Counted before the delay, so a test can tell that a predict has begun while it is still
    // waiting.
    ++predicts;
    if (predict_delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, predict_delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    PredictFrames frames;
    // The sum is signed so that extra_actions can be negative: 2 lanes with -1 give 1 action, and
    // a total of zero or less gives none.
    const auto count = static_cast<int>(observation.lanes) + extra_actions;
    for (int i = 0; i < count; ++i) frames.actions.push_back(korvex_spaces::SpaceValue::tensor(f32({1, 2}, {2})));
    co_return frames;
  }
  asio::awaitable<std::vector<Result<PredictFrames>>> predict_grouped(std::vector<ModelObservation> observations) override {
    std::vector<Result<PredictFrames>> out;
    // Awaited one after another, so delays add up: three observations at 100 ms take about 300 ms.
    for (auto& o : observations) out.push_back(co_await predict_chunked(std::move(o)));
    co_return out;
  }
  std::optional<HeldState> held_state() const override { return HeldState{5'000'000'000ULL, 64}; }
  std::uint64_t take_adapter_ns() override { return 0; }
  std::shared_ptr<ModelRouteSetup> route_setup() const override { return setup; }
  asio::awaitable<Result<void>> reset_adapter(std::string, std::vector<std::string>) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> on_close() override {
    // Counted on entry, so a close that outlasts its timeout still shows up as one call.
    ++closes;
    if (close_delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, close_delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return Result<void>{};
  }
};

inline pb::JoinRequest resolve_request(const std::string& id, const std::string& env_id, const std::string& edition = "") {
  pb::JoinRequest r;
  r.set_request_id(id);
  auto* resolve = r.mutable_resolve_adapter();
  resolve->mutable_context()->set_env_id(env_id);
  *resolve->mutable_env_spec() = korvex_grpc::wire::env_contract_to_proto(*contract()).spec();
  resolve->set_selected_workflow_edition(edition);
  resolve->set_execution_horizon(1);
  return r;
}

// Takes the episode ids and the observation from the same fixture, so the id rows match the lanes;
// with lanes = 2 the fixture gets two values of 0.5.
inline pb::PredictRequest predict_body(const std::string& env_id, std::size_t lanes) {
  auto obs = observation(env_id, std::vector<float>(lanes, 0.5f));
  pb::PredictRequest p;
  p.mutable_context()->set_env_id(env_id);
  // This inner id is fixed; the id a caller passes to predict_request goes on the enclosing
  // JoinRequest instead.
  p.mutable_context()->set_request_id("r");
  for (const auto& e : obs.context.episodes) p.add_episode_info()->set_episode_id(e.episode_id);
  *p.mutable_observation() = **obs.observation;
  return p;
}

inline pb::JoinRequest predict_request(const std::string& id, const std::string& env_id, std::size_t lanes = 2) {
  pb::JoinRequest r;
  r.set_request_id(id);
  *r.mutable_predict() = predict_body(env_id, lanes);
  return r;
}

}  // namespace korvex_runtime::model::testing
