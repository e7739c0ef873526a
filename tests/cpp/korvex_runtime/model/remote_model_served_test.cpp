// The remote model against a real model worker on TCP: connect, predictions
// replayed from one answered chunk, ended episodes reported to the handler,
// and close releasing the route.
#include "korvex/model/remote_model.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "korvex_grpc/model/fake_model_server.hpp"
#include "korvex_grpc/wire/batch.hpp"
#include "korvex_runtime/model/serving_fakes.hpp"
#include "korvex_runtime/model/worker.hpp"

namespace korvex_runtime::model {
namespace {

namespace ks = korvex_spaces;
using korvex::address::BindAddress;
using korvex::model::RemoteModel;
using korvex_test::AsyncRunner;
using testing::RecordingSetup;

// Answers every predict with a chunk of three frames whose first element
// counts up: 10k, 10k + 1, 10k + 2 for the k-th predict (from 1); records
// ended episodes.
class ChunkHandler final : public ModelHandler {
 public:
  // Goes through predict_chunked and drops the replay frames, so a plain predict also advances the
  // counter.
  asio::awaitable<Result<std::vector<ks::SpaceValue>>> predict(ModelObservation observation) override {
    auto frames = co_await predict_chunked(std::move(observation));
    if (!frames) co_return tl::unexpected(std::move(frames).error());
    co_return std::move(frames->actions);
  }
  asio::awaitable<Result<PredictFrames>> predict_chunked(ModelObservation observation) override {
    // The increment comes first, so the first call gives base 10 and the second 20. The counter is
    // atomic because the test thread reads it without taking mu.
    const float base = 10.0f * static_cast<float>(++predicts);
    {
      // The inner block gives the lock back before the frames are built.
      std::lock_guard lock(mu);
      for (const auto& e : observation.context.episodes) predicted_episodes.push_back(e.episode_id);
    }
    PredictFrames frames;
    // The answer's first frame goes in actions and the other two in replay, one lane in each. For
    // base 10 the first elements are 10, then 11 and 12.
    frames.actions.push_back(ks::SpaceValue::tensor(testing::f32({base, 0}, {2})));
    for (float i : {1.0f, 2.0f}) frames.replay.push_back({ks::SpaceValue::tensor(testing::f32({base + i, 0}, {2}))});
    co_return frames;
  }
  asio::awaitable<std::vector<Result<PredictFrames>>> predict_grouped(std::vector<ModelObservation> observations) override {
    std::vector<Result<PredictFrames>> out;
    // Groups are awaited one after another, so their counter values follow the order of the
    // groups.
    for (auto& o : observations) out.push_back(co_await predict_chunked(std::move(o)));
    co_return out;
  }
  std::optional<HeldState> held_state() const override { return std::nullopt; }
  std::uint64_t take_adapter_ns() override { return 0; }
  std::shared_ptr<ModelRouteSetup> route_setup() const override { return setup; }
  asio::awaitable<Result<void>> reset_adapter(std::string, std::vector<std::string> episode_ids) override {
    std::lock_guard lock(mu);
    // One call adds one entry, so the outer size counts calls and the inner size counts the
    // episodes reported together.
    ended.push_back(std::move(episode_ids));
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> on_close() override { co_return Result<void>{}; }

  // The test keeps this pointer while the server uses the same object, which is how resolved and
  // released routes become visible to the assertions.
  std::shared_ptr<RecordingSetup> setup = std::make_shared<RecordingSetup>();
  std::atomic<int> predicts{0};
  // Guards ended and predicted_episodes, which are written while serving and read by the test
  // thread.
  std::mutex mu;
  std::vector<std::vector<std::string>> ended;
  std::vector<std::string> predicted_episodes;
};

ks::SpaceValue observation_value(float q) {
  ks::ValueMap m;
  // The 12 bytes are 2 * 2 * 3 elements of one byte each; the count has to agree with the shape
  // because the result is dereferenced directly.
  m.emplace("cam", ks::SpaceValue::tensor(
                       *ks::Tensor::from_vec(std::vector<std::uint8_t>(12, 7), {2, 2, 3}, ks::DType::Uint8)));
  m.emplace("q", ks::SpaceValue::tensor(testing::f32({q, 0}, {2})));
  return ks::SpaceValue::dict(std::move(m));
}

// A predict on `env_id` sent by hand, as any client of the server could.
korvex::model::v1::PredictRequest raw_predict(const std::string& env_id, const std::string& request_id) {
  korvex::model::v1::PredictRequest r;
  auto* context = r.mutable_context();
  context->set_session_id("raw");
  context->set_env_id(env_id);
  context->set_request_id(request_id);
  // One episode row goes with the single observation lane encoded below.
  r.add_episode_info()->set_episode_id("raw-episode");
  const std::vector<ks::SpaceValue> obs{observation_value(1)};
  auto encoded = korvex_grpc::wire::encode_batched_partial_values(std::span<const ks::SpaceValue>(obs),
                                                                  *testing::contract(1)->observation_space);
  EXPECT_TRUE(encoded);
  if (encoded) *r.mutable_observation() = std::move(*encoded);
  return r;
}

class RemoteModelServedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so runs do not compete for a fixed one.
    auto bound = ModelWorker(handler, runtime).bind(ServeModelOptions(BindAddress{BindAddress::Tcp{"127.0.0.1", 0}}));
    ASSERT_TRUE(bound) << korvex::error::to_string(bound.error());
    // The port and the trigger must be taken here, because the bound server is moved into the
    // serving thread just below.
    address = "tcp://127.0.0.1:" + std::to_string(std::get<BindAddress::Tcp>(bound->local_addr().value).port);
    trigger = bound->trigger();
    // Serving blocks, so it gets its own thread. The lambda owns the server, and the outcome lands
    // in served, which may be read only after the thread is joined.
    serving = std::thread([this, b = std::make_shared<BoundModelServer>(std::move(*bound))]() mutable {
      served = std::move(*b).serve();
    });
  }
  void TearDown() override {
    // The order matters: the trigger asks the server to stop, join waits for that, and only then
    // is served read. A thread that never started, as after a failed bind, is not joinable and is
    // skipped.
    trigger.trigger("test over");
    if (serving.joinable()) serving.join();
    EXPECT_TRUE(served) << korvex::error::to_string(served.error());
  }

  std::shared_ptr<korvex_base::async::Runtime> runtime =
      std::make_shared<korvex_base::async::Runtime>(korvex_base::async::Runtime::Options{.name = "test-served"});
  std::shared_ptr<ChunkHandler> handler = std::make_shared<ChunkHandler>();
  std::string address;
  korvex_grpc::lifecycle::ShutdownTrigger trigger;
  std::thread serving;
  Result<void> served;
  AsyncRunner& runner = korvex_test::model_test_runner();
};

TEST_F(RemoteModelServedTest, PredictsWithChunkReplayReportsEpisodesAndReleasesOnClose) {
  auto connected = runner.run([&]() { return RemoteModel::connect(address, *testing::contract(1)); });
  ASSERT_TRUE(connected) << korvex::error::to_string(connected.error());
  RemoteModel model = std::move(*connected);
  EXPECT_EQ(model.workflow_edition(), korvex_proto::supported_workflow_editions().front());
  EXPECT_TRUE(model.client().peer_capabilities().contains("korvex.model.observation_history.v1"));

  model.reset(11);
  // Copied now, because the later resets replace the current episode id.
  const std::string first_episode = *model.episode_id();
  std::vector<float> got;
  for (int i = 0; i < 4; ++i) {
    auto action = runner.run([&]() { return model.predict(observation_value(static_cast<float>(i))); });
    ASSERT_TRUE(action) << korvex::error::to_string(action.error());
    got.push_back(testing::first_of(*action));
  }
  // One request answered calls 1 to 3; call 4 asked again.
  EXPECT_EQ(got, (std::vector<float>{10, 11, 12, 20}));
  EXPECT_EQ(handler->predicts.load(), 2);
  EXPECT_TRUE(model.route_resolved());
  // Two requests reached the handler, yet the route was resolved once, under the model's own env
  // id.
  ASSERT_EQ(handler->setup->resolved.size(), 1u);
  EXPECT_EQ(handler->setup->resolved[0], model.env_id());

  // The second reset ends an episode that never made a prediction. It must still be reported as
  // ended.
  model.reset(std::nullopt);
  model.reset(std::nullopt);
  const std::string third_episode = *model.episode_id();
  auto after_resets = runner.run([&]() { return model.predict(observation_value(5)); });
  ASSERT_TRUE(after_resets) << korvex::error::to_string(after_resets.error());
  // The second chunk still had 21 and 22 to replay. Getting 30 shows that a reset discards the
  // remaining frames and asks the server again.
  EXPECT_EQ(testing::first_of(*after_resets), 30);

  auto closed = runner.run([&]() { return model.close(); });
  ASSERT_TRUE(closed) << korvex::error::to_string(closed.error());
  std::lock_guard lock(handler->mu);
  // The first report carries the two episodes ended by the resets, and the second carries the
  // third episode, which was still running when the model was closed.
  ASSERT_EQ(handler->ended.size(), 2u);
  EXPECT_EQ(handler->ended[0].size(), 2u);  // both episodes the two resets ended
  EXPECT_EQ(handler->ended[0][0], first_episode);
  EXPECT_EQ(handler->ended[1], std::vector<std::string>{third_episode});
  EXPECT_EQ(handler->predicted_episodes.back(), third_episode);
  EXPECT_EQ(handler->setup->released_ids(), std::vector<std::string>{model.env_id()});
}

TEST_F(RemoteModelServedTest, ARouteIsReleasedWhenItsClientGoesAwayWithoutClosing) {
  // This client stays connected throughout, so that it can probe the other client's route before
  // and after that client disappears.
  auto other = runner.run([&]() { return RemoteModel::connect(address, *testing::contract(1)); });
  ASSERT_TRUE(other) << korvex::error::to_string(other.error());
  std::string dropped_env_id;
  {
    auto connected = runner.run([&]() { return RemoteModel::connect(address, *testing::contract(1)); });
    ASSERT_TRUE(connected) << korvex::error::to_string(connected.error());
    RemoteModel model = std::move(*connected);
    model.reset(1);
    auto action = runner.run([&]() { return model.predict(observation_value(0)); });
    ASSERT_TRUE(action) << korvex::error::to_string(action.error());
    dropped_env_id = model.env_id();
    // While its client lives, the route answers anyone who names it.
    auto answered = runner.run([&]() { return other->client().predict(raw_predict(dropped_env_id, "raw-1")); });
    ASSERT_TRUE(answered) << korvex_grpc::error::to_string(answered.error());
    // Dropped here without close(), as a process that exits leaves it.
  }
  // The server notices the lost client on its own time, so the release is polled for. The
  // ten-second limit turns a missing release into a failed check instead of an endless wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (handler->setup->released_ids().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Exactly one id is expected, so a release of the surviving client's route would fail here too.
  EXPECT_EQ(handler->setup->released_ids(), std::vector<std::string>{dropped_env_id});
  auto refused = runner.run([&]() { return other->client().predict(raw_predict(dropped_env_id, "raw-2")); });
  ASSERT_FALSE(refused);
  // The refusal has to be the server's answer for an unresolved route. Checking the text tells it
  // apart from a transport failure.
  EXPECT_NE(korvex_grpc::error::to_string(refused.error()).find("model env adapter was not resolved"), std::string::npos)
      << korvex_grpc::error::to_string(refused.error());
  // The other client's own route is untouched.
  other->reset(2);
  auto own = runner.run([&]() { return other->predict(observation_value(0)); });
  EXPECT_TRUE(own) << korvex::error::to_string(own.error());
}

TEST_F(RemoteModelServedTest, ServerWithoutATokenAcceptsATokenedClient) {
  // The token is supplied although the fixture's server was bound without one, so the connection
  // must not depend on the two sides agreeing on it.
  auto connected = runner.run([&]() {
    return RemoteModel::connect_with_token(address, std::string("not-needed"), *testing::contract(0));
  });
  // A server without a token accepts every caller.
  ASSERT_TRUE(connected) << korvex::error::to_string(connected.error());
  EXPECT_EQ(connected->contract().num_envs, 1u);
}

}  // namespace
}  // namespace korvex_runtime::model
