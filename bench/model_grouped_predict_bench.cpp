// A grouped predict of 4 routes x 8 lanes through the adapted model handler:
// fused (one batched model call of 32 lanes) against sequential (one batched
// call per route), with a model call that costs nothing or a fixed time, as
// a call into an interpreter does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "korvex_adapters/resolver/resolve.hpp"
#include "korvex_adapters/space_view.hpp"
#include "korvex_adapters/spec/document.hpp"
#include "korvex_base/async/block_on.hpp"
#include "korvex_base/async/runtime.hpp"
#include "korvex_grpc/wire/batch.hpp"
#include "korvex_runtime/model/adapted_model_handler.hpp"

namespace {

using namespace korvex_runtime::model;
namespace ks = korvex_spaces;

// Times predict_grouped on an AdaptedModelHandler while varying whether the model allows fusion
// and how long each batched call takes. Before the timed loop, each route is resolved through
// JointResolver under the id that its observation then carries as env_id. The loop sends the same
// prebuilt group again and again. EchoBatch returns its inputs, so apart from the configured spin
// the time goes to the handler's own work and the hand-over between threads.
constexpr int kRoutes = 4;
constexpr int kLanes = 8;

ks::SpaceSpec box(std::int64_t n) { return ks::SpaceSpec({n}, ks::DType::Float32, ks::BoxSpec{ks::BoxBounds()}); }

// Keys and spaces are parallel lists, so each push to one needs a push to the other. The key q
// must match the one in joint_plan's tags and in the maps that observation builds.
ks::SpaceSpec obs_space() {
  ks::DictSpec d;
  d.keys.push_back("q");
  d.spaces.push_back(box(7));
  return ks::SpaceSpec({}, ks::DType::Unspecified, std::move(d));
}

// Both documents use the same roles, proprio/joint_pos in and action/joint_pos out, and this is
// what ties the environment's q to the model's input. The dim of 7 has to agree with box(7) here
// and in obs_space.
korvex_adapters::ResolvedAdapter joint_plan() {
  auto tags = korvex_adapters::spec::read_env_tags(
      R"({"observation":{"q":{"type":"state","role":"proprio/joint_pos"}},"action":{"components":[{"role":"action/joint_pos","dim":7}]}})");
  auto model = korvex_adapters::spec::read_model_spec(
      R"({"input":{"type":"state","components":["proprio/joint_pos"]},"output":{"components":[{"role":"action/joint_pos","dim":7}]}})");
  return *korvex_adapters::resolver::resolve(*tags, korvex_adapters::SpaceView::from(obs_space()),
                                             korvex_adapters::SpaceView::from(box(7)), *model, false);
}

// A batched model answering each lane with its input, after a fixed cost
// per call.
class EchoBatch final : public PredictFn {
 public:
  EchoBatch(bool fusion, std::chrono::microseconds cost) : fusion_(fusion), cost_(cost) {}

  Result<Value> predict(Value input, std::optional<EpisodeInfo>) override { return input; }
  std::optional<Result<Value>> predict_chunk(Value, std::uint32_t, std::optional<EpisodeInfo>) override {
    return std::nullopt;
  }
  // The has_ methods agree with the bodies beside them: only the batched form is offered, so the
  // chunked ones answer with nothing or an error.
  bool has_chunk() const override { return false; }
  Result<std::vector<Value>> predict_batch(std::vector<Value> inputs, std::vector<EpisodeInfo>) override {
    // Spins instead of sleeping, so the thread stays occupied for the whole cost and a 50 us wait
    // is not stretched by timer wake-up. The cost is per call, not per lane: a fused group spins
    // 50 us once, four sequential calls spin 200 us in total. With a cost of zero the first check
    // ends the loop.
    const auto until = std::chrono::steady_clock::now() + cost_;
    while (std::chrono::steady_clock::now() < until) {
    }
    return inputs;
  }
  bool has_batch() const override { return true; }
  Result<std::vector<Value>> predict_chunk_batch(std::vector<Value>, std::uint32_t, std::vector<EpisodeInfo>) override {
    return tl::unexpected(Error::internal("no chunks"));
  }
  bool has_chunk_batch() const override { return false; }
  Result<std::vector<ks::SpaceValue>> predict_spec_less(const ModelObservation&) override {
    return tl::unexpected(Error::internal("no spec-less routes"));
  }
  Result<PredictFrames> predict_spec_less_chunked(const ModelObservation&, std::uint32_t) override {
    return tl::unexpected(Error::internal("no spec-less routes"));
  }
  bool allow_fusion() const override { return fusion_; }
  std::optional<std::uint32_t> native_chunk() const override { return std::nullopt; }
  Result<void> on_episode_end(const std::string&) override { return {}; }
  Result<void> on_close() override { return {}; }

 private:
  bool fusion_;
  std::chrono::microseconds cost_;
};

class JointResolver final : public RouteResolver {
 public:
  // Ignores the route id and the contract, so all four routes get equal plans and spaces.
  asio::awaitable<Result<std::optional<RouteConfig>>> resolve(std::string, ContractHandle) override {
    co_return std::optional<RouteConfig>(std::in_place, joint_plan(), obs_space(), box(7));
  }
};

ModelObservation observation(const std::string& env_id, const ContractHandle& contract) {
  ModelObservation obs;
  obs.context.env_id = env_id;
  obs.context.request_id = "r";
  std::vector<ks::SpaceValue> lanes;
  for (int i = 0; i < kLanes; ++i) {
    std::vector<float> q(7, static_cast<float>(i));
    // Tensors are built from raw bytes: seven floats of value i become 28 bytes, copied with
    // memcpy to keep their bit patterns.
    std::vector<std::uint8_t> bytes(q.size() * 4);
    std::memcpy(bytes.data(), q.data(), bytes.size());
    ks::ValueMap m;
    m.emplace("q", ks::SpaceValue::tensor(*ks::Tensor::from_vec(std::move(bytes), {7}, ks::DType::Float32)));
    lanes.push_back(ks::SpaceValue::dict(std::move(m)));
    // The env_id prefix keeps episode ids distinct across routes, as in route-0-ep3 and
    // route-1-ep3.
    obs.context.episodes.push_back({env_id + "-ep" + std::to_string(i), std::nullopt});
  }
  // All lanes are encoded into one batched value held by a shared pointer, so copying a
  // ModelObservation does not copy the tensor data. The lanes count set below must equal the
  // number of values encoded and of episodes listed.
  obs.observation = std::make_shared<const korvex::spaces::v1::SpaceValue>(
      *korvex_grpc::wire::encode_batched_partial_values(lanes, obs_space()));
  obs.lanes = kLanes;
  obs.contract = contract;
  return obs;
}

void BM_GroupedPredict(benchmark::State& state) {
  const bool fused = state.range(0) != 0;
  const auto cost = std::chrono::microseconds(state.range(1));
  // Declared before the handler so that it is destroyed after it, because the handler is given
  // this runtime's blocking executor.
  korvex_base::async::Runtime runtime(korvex_base::async::Runtime::Options{"bench", 1, 2});
  AdaptedModelHandler handler(std::make_shared<EchoBatch>(fused, cost), std::make_shared<JointResolver>(),
                              runtime.blocking_executor());
  ks::EnvContract contract;
  contract.observation_space = obs_space();
  contract.action_space = box(7);
  contract.num_envs = kLanes;
  auto shared = std::make_shared<const ks::EnvContract>(contract);
  std::vector<ModelObservation> group;
  for (int r = 0; r < kRoutes; ++r) {
    const std::string id = "route-" + std::to_string(r);
    auto needs = korvex_base::async::block_on(runtime, handler.route_setup()->resolve_adapter(id, shared, 1, false));
    if (!needs) state.SkipWithError("route did not resolve");
    group.push_back(observation(id, shared));
  }
  for (auto _ : state) {
    auto results = korvex_base::async::block_on(runtime, handler.predict_grouped(group));
    // Results come back per route, so each one is checked; one route can fail while others
    // succeed.
    for (const auto& r : results) {
      if (!r) state.SkipWithError("predict failed");
    }
    benchmark::DoNotOptimize(results);
  }
  state.SetItemsProcessed(state.iterations() * kRoutes * kLanes);
}

// Wall time is used because work done on the runtime's threads would not show in the calling
// thread's CPU time.
BENCHMARK(BM_GroupedPredict)
    ->ArgNames({"fused", "call_us"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 50})
    ->Args({1, 50})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
