// Fixtures for the model-side tests: a fake predict function that records
// every call, a resolver that builds each route from a state-to-joint plan,
// observations batched the way the wire carries them, and a runtime to await
// the handler on.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvex_adapters/resolver/resolve.hpp"
#include "korvex_adapters/space_view.hpp"
#include "korvex_adapters/spec/document.hpp"
#include "korvex_base/async/block_on.hpp"
#include "korvex_base/async/runtime.hpp"
#include "korvex_grpc/wire/batch.hpp"
#include "korvex_runtime/model/adapted_model_handler.hpp"
#include "korvex_runtime/model/internal/handler_state.hpp"
#include "korvex_runtime/model/predict_fn.hpp"
#include "korvex_runtime/model/route_resolver.hpp"

namespace korvex_runtime::model::testing {

namespace ks = korvex_spaces;
namespace kapply = korvex_adapters::apply;

inline ks::SpaceSpec box(std::int64_t n) {
  return ks::SpaceSpec({n}, ks::DType::Float32, ks::BoxSpec{ks::BoxBounds()});
}

// A 2x2 RGB camera "cam" and a joint state "q".
inline ks::SpaceSpec obs_space() {
  ks::DictSpec d;
  d.keys.push_back("cam");
  d.spaces.push_back(
      ks::SpaceSpec({2, 2, 3}, ks::DType::Uint8, ks::BoxSpec{ks::BoxBounds(ks::BoxBounds::Uniform{0, 255})}));
  d.keys.push_back("q");
  d.spaces.push_back(box(2));
  return ks::SpaceSpec({}, ks::DType::Unspecified, std::move(d));
}

inline ks::Tensor f32(std::vector<float> xs, std::vector<std::int64_t> shape) {
  std::vector<std::uint8_t> bytes(xs.size() * 4);
  if (!bytes.empty()) std::memcpy(bytes.data(), xs.data(), bytes.size());
  return *ks::Tensor::from_vec(std::move(bytes), std::move(shape), ks::DType::Float32);
}

// The first element of a tensor value (a model input or an env action).
inline float first_of(const ks::Tensor& t) { return kapply::to_f32_vec(t).at(0); }
inline float first_of(const ks::SpaceValue& v) { return first_of(std::get<ks::Tensor>(v.value)); }
inline float first_of(const Value& v) { return first_of(*v.as_tensor()); }

// A plan from the "q" state to a model state input, and from the model's
// two joint actions to the env's Box(2).
inline korvex_adapters::ResolvedAdapter plan_for(const std::string& model_input) {
  auto tags = korvex_adapters::spec::read_env_tags(
      R"({"observation":{"cam":{"type":"image","role":"image/primary"},"q":{"type":"state","role":"proprio/joint_pos"}},"action":{"components":[{"role":"action/joint_pos","dim":2}]}})");
  auto model = korvex_adapters::spec::read_model_spec(
      R"({"input":)" + model_input + R"(,"output":{"components":[{"role":"action/joint_pos","dim":2}]}})");
  EXPECT_TRUE(tags && model);
  auto plan = korvex_adapters::resolver::resolve(*tags, korvex_adapters::SpaceView::from(obs_space()),
                                                 korvex_adapters::SpaceView::from(box(2)), *model, false);
  EXPECT_TRUE(plan) << (plan ? "" : plan.error());
  return *plan;
}

inline korvex_adapters::ResolvedAdapter joint_plan() {
  return plan_for(R"({"type":"state","components":["proprio/joint_pos"]})");
}

// The joint state as "s", and the camera stacked two frames deep as "img".
inline korvex_adapters::ResolvedAdapter stacked_plan() {
  return plan_for(
      R"({"img":{"type":"image","role":"image/primary","stack":2},"s":{"type":"state","components":["proprio/joint_pos"]}})");
}

inline std::shared_ptr<const ks::EnvContract> contract(std::uint32_t num_envs = 1) {
  ks::EnvContract c;
  c.observation_space = obs_space();
  c.action_space = box(2);
  c.num_envs = num_envs;
  return std::make_shared<const ks::EnvContract>(std::move(c));
}

// Lane i observes q = (values[i], 0).
inline ModelObservation observation(const std::string& env_id, std::vector<float> values,
                                    const std::string& episode_prefix = "ep") {
  ModelObservation obs;
  obs.context.env_id = env_id;
  obs.context.request_id = "r";
  std::vector<ks::SpaceValue> lanes;
  for (std::size_t i = 0; i < values.size(); ++i) {
    ks::Tensor cam = *ks::Tensor::from_vec(std::vector<std::uint8_t>(12, 7), {2, 2, 3}, ks::DType::Uint8);
    ks::ValueMap m{{"cam", ks::SpaceValue::tensor(std::move(cam))},
                   {"q", ks::SpaceValue::tensor(f32({values[i], 0}, {2}))}};
    lanes.push_back(ks::SpaceValue::dict(std::move(m)));
    obs.context.episodes.push_back({episode_prefix + std::to_string(i), std::nullopt});
  }
  auto encoded = korvex_grpc::wire::encode_batched_partial_values(lanes, obs_space());
  EXPECT_TRUE(encoded);
  obs.observation = std::make_shared<const korvex::spaces::v1::SpaceValue>(std::move(*encoded));
  obs.lanes = values.size();
  obs.contract = contract(static_cast<std::uint32_t>(values.size()));
  return obs;
}

// Answers each lane with its own (state) input (so results can be traced back to
// lanes); a chunk repeats it `chunk_len` times, step k adding k.
class FakePredict : public PredictFn {
 public:
  bool chunk = false;
  bool batch = false;
  bool chunk_batch = false;
  bool fusion = false;
  std::optional<std::uint32_t> native;
  std::uint32_t chunk_len = 0;  // 0: the horizon
  // Drop this many actions from a batch answer.
  std::size_t batch_short_by = 0;
  std::function<void()> on_predict;  // may throw
  // Takes no more calls once this many were made (0: always takes them), as
  // a local run's model does once a call has ended the run.
  int stop_after_calls = 0;

  std::atomic<int> predict_calls{0};
  std::atomic<int> chunk_calls{0};
  std::atomic<int> batch_calls{0};
  std::atomic<int> chunk_batch_calls{0};
  std::atomic<int> spec_less_calls{0};
  std::atomic<int> spec_less_batch_calls{0};
  std::atomic<int> holds{0};
  std::atomic<int> close_calls{0};
  std::atomic<int> model_calls{0};  // predicts of every kind
  std::mutex mu;
  std::vector<std::size_t> batch_sizes;           // guarded by mu
  std::vector<std::uint32_t> spec_less_horizons;  // guarded by mu
  std::vector<std::string> ended;                 // guarded by mu
  std::vector<std::thread::id> spec_less_threads;  // guarded by mu
  std::optional<std::string> fail_episode_end;    // the id whose end fails

  Result<Value> predict(Value input, std::optional<EpisodeInfo>) override {
    ++model_calls;
    ++predict_calls;
    if (on_predict) on_predict();
    return action_of(input);
  }
  std::optional<Result<Value>> predict_chunk(Value input, std::uint32_t horizon, std::optional<EpisodeInfo>) override {
    ++model_calls;
    ++chunk_calls;
    if (!chunk) return std::nullopt;
    return Result<Value>(chunk_of(input, horizon));
  }
  bool has_chunk() const override { return chunk; }
  Result<std::vector<Value>> predict_batch(std::vector<Value> inputs, std::vector<EpisodeInfo>) override {
    ++model_calls;
    ++batch_calls;
    record_batch(inputs.size());
    inputs.erase(inputs.end() - static_cast<std::ptrdiff_t>(std::min(batch_short_by, inputs.size())), inputs.end());
    std::vector<Value> out;
    for (const auto& input : inputs) out.push_back(action_of(input));
    return out;
  }
  bool has_batch() const override { return batch; }
  Result<std::vector<Value>> predict_chunk_batch(std::vector<Value> inputs, std::uint32_t horizon,
                                                 std::vector<EpisodeInfo>) override {
    ++model_calls;
    ++chunk_batch_calls;
    record_batch(inputs.size());
    std::vector<Value> out;
    for (auto& input : inputs) out.push_back(chunk_of(input, horizon));
    return out;
  }
  bool has_chunk_batch() const override { return chunk_batch; }
  Result<std::vector<ks::SpaceValue>> predict_spec_less(const ModelObservation&) override {
    return tl::unexpected(Error::internal("not used"));
  }
  Result<PredictFrames> predict_spec_less_chunked(const ModelObservation& observation, std::uint32_t horizon) override {
    ++model_calls;
    ++spec_less_calls;
    {
      std::lock_guard lock(mu);
      spec_less_horizons.push_back(horizon);
      spec_less_threads.push_back(std::this_thread::get_id());
    }
    PredictFrames out;
    for (std::uint64_t i = 0; i < observation.lanes; ++i) out.actions.push_back(ks::SpaceValue::tensor(f32({-1, -1}, {2})));
    return out;
  }
  // Every lane answered -2, less batch_short_by of them.
  Result<std::vector<ks::SpaceValue>> predict_spec_less_batch(
      const std::vector<const ModelObservation*>& observations) override {
    ++model_calls;
    ++spec_less_batch_calls;
    std::size_t lanes = 0;
    for (const auto* o : observations) lanes += o->lanes;
    record_batch(lanes);
    std::vector<ks::SpaceValue> out;
    for (std::size_t i = 0; i + batch_short_by < lanes; ++i) out.push_back(ks::SpaceValue::tensor(f32({-2, -2}, {2})));
    return out;
  }
  std::shared_ptr<void> hold_for_calls() override {
    ++holds;
    return std::make_shared<int>(0);
  }
  std::optional<Error> stopped() const override {
    if (stop_after_calls == 0 || model_calls < stop_after_calls) return std::nullopt;
    return Error::internal("ValueError: no such lever");
  }
  bool allow_fusion() const override { return fusion; }
  std::optional<std::uint32_t> native_chunk() const override { return native; }
  Result<void> on_episode_end(const std::string& id) override {
    std::lock_guard lock(mu);
    ended.push_back(id);
    if (fail_episode_end == id) return tl::unexpected(Error::model({"cannot end " + id, false}));
    return {};
  }
  Result<void> on_close() override {
    ++close_calls;
    return {};
  }

 private:
  // A stacked plan's input is a map; its state entry is the action.
  static Value action_of(const Value& input) {
    if (const auto* m = input.as_map()) return m->at("s");
    return input;
  }
  void record_batch(std::size_t n) {
    std::lock_guard lock(mu);
    batch_sizes.push_back(n);
  }
  Value chunk_of(const Value& input, std::uint32_t horizon) {
    const std::uint32_t n = chunk_len == 0 ? horizon : chunk_len;
    const auto base = kapply::to_f32_vec(*action_of(input).as_tensor());
    std::vector<float> xs;
    for (std::uint32_t k = 0; k < n; ++k) {
      xs.push_back(base.at(0) + static_cast<float>(k));
      xs.push_back(base.at(1));
    }
    return Value::tensor(f32(std::move(xs), {static_cast<std::int64_t>(n), 2}));
  }
};

// Builds every route from `make` (the joint plan by default); none when
// `spec_less` is set.
class FakeResolver : public RouteResolver {
 public:
  std::atomic<int> calls{0};
  bool spec_less = false;
  std::function<std::optional<RouteConfig>()> make;

  asio::awaitable<Result<std::optional<RouteConfig>>> resolve(std::string, ContractHandle) override {
    ++calls;
    if (spec_less) co_return std::optional<RouteConfig>{};
    if (make) co_return make();
    co_return std::optional<RouteConfig>(std::in_place, joint_plan(), obs_space(), box(2));
  }
};

// A handler over the fakes on a runtime of its own.
struct HandlerRig {
  korvex_base::async::Runtime runtime{korvex_base::async::Runtime::Options{"model-test", 1, 2}};
  std::shared_ptr<FakePredict> predict = std::make_shared<FakePredict>();
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  AdaptedModelHandler handler{predict, resolver, runtime.blocking_executor()};

  template <typename T>
  T run(asio::awaitable<T> op) {
    return korvex_base::async::block_on(runtime, std::move(op));
  }
  void run(asio::awaitable<void> op) {
    auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<int> {
      co_await std::move(inner);
      co_return 0;
    };
    korvex_base::async::block_on(runtime, wrapped(std::move(op)));
  }

  Result<RouteNeeds> resolve(const std::string& env_id, std::uint32_t horizon, bool history = false,
                             std::uint32_t num_envs = 1) {
    return run(handler.route_setup()->resolve_adapter(env_id, contract(num_envs), horizon, history));
  }
  Result<PredictFrames> predict_chunked(ModelObservation obs) { return run(handler.predict_chunked(std::move(obs))); }
};

inline std::string text_of(const Error& e) { return korvex::error::to_string(e); }

// Lane values of the first frame, then of each replay frame ("1,2|2,3"),
// or the error text.
inline std::string frames_text(const Result<PredictFrames>& r) {
  if (!r) return text_of(r.error());
  auto frame = [](const std::vector<ks::SpaceValue>& actions) {
    std::string out;
    for (const auto& a : actions) out += (out.empty() ? "" : ",") + std::to_string(static_cast<int>(first_of(a)));
    return out;
  };
  std::string out = frame(r->actions);
  for (const auto& f : r->replay) out += "|" + frame(f);
  return out;
}

template <typename T>
std::string outcome_of(const Result<T>& r) {
  return r ? "ok" : text_of(r.error());
}

}  // namespace korvex_runtime::model::testing
