/*
 * Runs whole local model sessions against an environment server on a loopback port and checks how
 * each one ends. EnvEndpoint serves a CountingEnv, its address goes into the run options, and
 * ModelWorker drives a handler until the episodes are done, an error occurs or the token is
 * cancelled. Counters on the environment, the handler and the predict function show how far a run
 * got and whether its handler was closed. The tests of stuck calls must release the call before
 * they leave, since the run's future waits for its thread.
 */
#include "korvex_runtime/model/local_run.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "korvex/env/v1/env.grpc.pb.h"

#include "korvex_grpc/env/env_server_support.hpp"
#include "korvex_grpc/env/server.hpp"
#include "korvex_grpc/wire/batch.hpp"
#include "korvex_runtime/model/serving_fakes.hpp"
#include "korvex_runtime/model/worker.hpp"

namespace korvex_runtime::model {
namespace {

using namespace std::chrono_literals;
namespace envpb = korvex::env::v1;
namespace ks = korvex_spaces;
using korvex_grpc::env::EnvOperation;
using korvex_grpc::env::EnvReply;
using testing::FakeHandler;
using testing::RecordingSetup;

// Box(2) observations (or the camera-and-joints dict of the model fixtures);
// every episode terminates on its third step.
class CountingEnv final : public korvex_grpc::env::Environment {
 public:
  // With dict_observations the observation space matches the one the joint plan is resolved from,
  // which the adapted handler needs. Without it a plain Box(2) is enough for FakeHandler.
  explicit CountingEnv(std::size_t lanes, bool dict_observations = false)
      : lanes_(lanes), steps_(lanes, 0), dict_(dict_observations) {
    contract_.id = "Counting-v0";
    contract_.observation_space = dict_ ? testing::obs_space() : testing::box(2);
    contract_.action_space = testing::box(2);
    // With autoreset off, a finished lane starts afresh only through reset, the one place where
    // its step count goes back to zero.
    contract_.autoreset_mode = ks::AutoresetMode::DISABLED;
  }
  const ks::EnvContract& contract() const override { return contract_; }
  std::size_t num_envs() const override { return lanes_; }
  // This makes a CountingEnv with several lanes a lockstep env, which the chunk refusal below
  // depends on.
  bool steps_lanes() const override { return false; }

  EnvOperation<envpb::ResetResponse> reset(envpb::ResetRequest request) override {
    // Counts calls, not lanes, and comes first so that even a reset that fails later is seen.
    ++resets;
    std::vector<std::uint32_t> lanes(request.env_indices().begin(), request.env_indices().end());
    // An empty index list stands for every lane. The reply holds one observation for each lane
    // asked for, which may be fewer than num_envs.
    if (lanes.empty()) {
      for (std::uint32_t i = 0; i < lanes_; ++i) lanes.push_back(i);
    }
    for (auto lane : lanes) steps_.at(lane) = 0;
    envpb::ResetResponse response;
    *response.mutable_observation() = observations(lanes.size());
    co_return EnvReply<envpb::ResetResponse>{std::move(response), {}};
  }
  EnvOperation<envpb::StepResponse> step(envpb::StepRequest request) override {
    std::vector<std::uint32_t> lanes(request.env_indices().begin(), request.env_indices().end());
    if (lanes.empty()) {
      for (std::uint32_t i = 0; i < lanes_; ++i) lanes.push_back(i);
    }
    envpb::StepResponse response;
    std::string terminated;
    for (auto lane : lanes) {
      response.add_rewards(1.0);
      // The count goes up before the comparison, so steps one and two give a zero byte and step
      // three gives a one. The mask has one byte per requested lane, in request order.
      terminated.push_back(++steps_.at(lane) >= 3 ? '\1' : '\0');
    }
    response.set_terminated_mask(terminated);
    // Sized by the requested lanes to line up with the terminated mask; no lane is ever truncated.
    response.set_truncated_mask(std::string(lanes.size(), '\0'));
    *response.mutable_observation() = observations(lanes.size());
    co_return EnvReply<envpb::StepResponse>{std::move(response), {}};
  }
  EnvOperation<envpb::RenderResponse> render(envpb::RenderRequest) override {
    co_return tl::unexpected(korvex_grpc::error::EnvError::make(korvex_grpc::error::EnvErrorCode::Unsupported, "no"));
  }
  asio::awaitable<tl::expected<korvex_grpc::env::FinalEpisodes, korvex_grpc::error::EnvError>> close() override {
    co_return korvex_grpc::env::FinalEpisodes{};
  }

  // Atomic because the server calls reset while the test reads the count from its own thread.
  std::atomic<int> resets{0};

 private:
  // Every lane gets the same fixed observation at every step, so nothing here can be used to tell
  // lanes or steps apart.
  korvex::spaces::v1::SpaceValue observations(std::size_t n) const {
    if (!dict_) {
      std::vector<ks::SpaceValue> values(n, ks::SpaceValue::tensor(testing::f32({0.25f, 0.5f}, {2})));
      return *korvex_grpc::wire::encode_batched_partial_values(values, testing::box(2));
    }
    auto batched = testing::observation("any", std::vector<float>(n, 0.25f));
    return **batched.observation;
  }
  std::uint32_t lanes_;
  // Steps taken by each lane since its last reset, indexed by lane number.
  std::vector<int> steps_;
  bool dict_;
  ks::EnvContract contract_;
};

// A running server together with the address to reach it. The environment is shared with the
// server, so a test can read its counters during and after a run.
struct EnvEndpoint {
  std::shared_ptr<CountingEnv> env;
  std::unique_ptr<korvex_grpc::env::GrpcEnvServer> server;
  std::string address;

  explicit EnvEndpoint(std::size_t lanes, bool dict_observations = false)
      : env(std::make_shared<CountingEnv>(lanes, dict_observations)) {
    // The socket is already listening when the server takes it over, so the port is known up front
    // and need not be guessed.
    auto [socket, port] = korvex_grpc::env::testing::listen_tcp();
    auto started = korvex_grpc::env::GrpcEnvServer::start(env, std::move(socket), {});
    EXPECT_TRUE(started);
    server = std::move(*started);
    address = "tcp://127.0.0.1:" + std::to_string(port);
  }
};

std::shared_ptr<korvex_base::async::Runtime> make_runtime() {
  return std::make_shared<korvex_base::async::Runtime>(korvex_base::async::Runtime::Options{.name = "test-local"});
}

RunLocalOptions options_for(const std::string& address) {
  auto parsed = korvex::address::ConnectAddress::parse(address);
  EXPECT_TRUE(parsed);
  return RunLocalOptions(*parsed);
}

TEST(LocalRun, FinishesTheRequestedEpisodesAndClosesTheHandler) {
  EnvEndpoint endpoint(1);
  auto runtime = make_runtime();
  auto handler = std::make_shared<FakeHandler>();
  handler->setup = std::make_shared<RecordingSetup>();
  auto options = options_for(endpoint.address);
  options.max_episodes = 3;
  auto report = ModelWorker(handler, runtime).run_local_cancellable(std::move(options), {});
  ASSERT_TRUE(report) << korvex::error::to_string(report.error());
  // Three episodes of exactly three steps, since CountingEnv ends each one on its third step.
  EXPECT_EQ(report->episodes.size(), 3u);
  for (const auto& episode : report->episodes) {
    EXPECT_EQ(episode.steps, 3);
    EXPECT_TRUE(episode.terminated);
  }
  EXPECT_EQ(report->session_id, "local-" + std::to_string(::getpid()));
  // The route is set up once for the run, not once per episode.
  EXPECT_EQ(handler->setup->resolved.size(), 1u);
  EXPECT_EQ(handler->closes.load(), 1);
}

TEST(LocalRun, DrivesTheAdaptedHandlerThroughItsResolvedRoute) {
  EnvEndpoint endpoint(1, true);
  auto runtime = make_runtime();
  auto predict = std::make_shared<testing::FakePredict>();
  auto resolver = std::make_shared<testing::FakeResolver>();
  auto handler = std::make_shared<AdaptedModelHandler>(predict, resolver, runtime->blocking_executor());
  auto options = options_for(endpoint.address);
  options.max_episodes = 2;
  auto report = ModelWorker(handler, runtime).run_local_cancellable(std::move(options), {});
  ASSERT_TRUE(report) << korvex::error::to_string(report.error());
  EXPECT_EQ(report->episodes.size(), 2u);
  EXPECT_EQ(resolver->calls.load(), 1);
  // Two episodes of three steps make six predicts: one per step, and none for the observation that
  // ends an episode.
  EXPECT_EQ(predict->predict_calls.load(), 6);
}

TEST(LocalRun, ChunksOnALockstepVectorEnvAreRefusedBeforeAnyReset) {
  EnvEndpoint endpoint(2);
  auto runtime = make_runtime();
  auto handler = std::make_shared<FakeHandler>();
  auto options = options_for(endpoint.address);
  // Two lanes that step together with a horizon of 2 is the smallest refused combination.
  options.execution_horizon(2);
  auto report = ModelWorker(handler, runtime).run_local_cancellable(std::move(options), {});
  ASSERT_FALSE(report);
  EXPECT_EQ(korvex::error::to_string(report.error()),
            "internal error: execution_horizon=2 cannot be combined with a lockstep vector env (num_envs=2): chunk "
            "replay is whole-batch, so one lane's episode end discards every lane's buffered frames. Use "
            "num_envs=1, a lane endpoint, or execution_horizon=1.");
  // The refusal comes before the environment is touched, yet the handler is still closed.
  EXPECT_EQ(endpoint.env->resets.load(), 0);
  EXPECT_EQ(handler->closes.load(), 1);
}

TEST(LocalRun, ACancelledRunEndsWithTheHostReason) {
  EnvEndpoint endpoint(1);
  auto runtime = make_runtime();
  auto handler = std::make_shared<FakeHandler>();
  // No episode limit is set and each predict takes 5 ms, so the run should still be stepping when
  // the cancel arrives at 200 ms.
  handler->predict_delay = 5ms;
  korvex_base::async::CancellationToken cancel;
  // The token is captured by copy; copies share one state, so cancelling this one reaches the run.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  auto report = ModelWorker(handler, runtime).run_local_cancellable(options_for(endpoint.address), cancel);
  // Joined before the first ASSERT, because a failed ASSERT returns from the test and destroying a
  // joinable thread terminates the process.
  canceller.join();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), korvex::error::Error::Kind::Internal);
  EXPECT_NE(korvex::error::to_string(report.error()).find("interrupted by the host (signal)"), std::string::npos);
  EXPECT_EQ(handler->closes.load(), 1);
}

// A policy stuck in a call that only the test ends (as a Python policy
// waiting on an event nobody sets), on the handler's blocking pool.
struct StuckPolicy {
  std::shared_ptr<korvex_base::async::Runtime> runtime = make_runtime();
  std::shared_ptr<testing::FakePredict> predict = std::make_shared<testing::FakePredict>();
  std::promise<void> release;
  // A shared future lets any number of predict calls wait on the one release. It must be declared
  // after the promise it is taken from.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::shared_future<void> in_call = entered.get_future().share();
  // Lets only the first call fulfil the promise, as setting it a second time would throw.
  std::atomic<bool> first{true};

  StuckPolicy() {
    predict->on_predict = [this] {
      if (first.exchange(false)) entered.set_value();
      released.wait();
    };
  }
  // Releases the call on every way out of a test, including a failed ASSERT; otherwise its pool
  // thread would wait for good.
  ~StuckPolicy() { unstick(); }
  void unstick() {
    // May be called repeatedly: tests release explicitly and the destructor does so again, but the
    // promise is set once.
    if (!released_once.exchange(true)) release.set_value();
  }

  // The run on a thread of its own, so that a run that never returns fails
  // the test instead of hanging it.
  std::future<Result<RuntimeReport>> start(RunLocalOptions options, korvex_base::async::CancellationToken cancel) {
    auto handler = std::make_shared<AdaptedModelHandler>(predict, std::make_shared<testing::FakeResolver>(),
                                                         runtime->blocking_executor());
    // The handler and runtime are captured as shared pointers, so the run's thread keeps both
    // alive by itself.
    return std::async(std::launch::async, [handler, runtime = runtime, options = std::move(options), cancel] {
      return ModelWorker(handler, runtime).run_local_cancellable(options, cancel);
    });
  }

  // The handler closes once the stuck call has returned.
  bool closes_after_release() {
    unstick();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (predict->close_calls.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // Polls for up to ten seconds, then asks for exactly one close, so a second close fails as
    // well.
    return predict->close_calls.load() == 1;
  }

 private:
  std::atomic<bool> released_once{false};
};

TEST(LocalRun, APolicyThatNeverReturnsEndsTheRunAtItsPredictDeadline) {
  EnvEndpoint endpoint(1, true);
  StuckPolicy policy;
  auto options = options_for(endpoint.address);
  options.max_episodes = 1;
  options.timeouts.predict = korvex_base::Duration::from_millis(400);
  // Taken before the run starts, so connecting counts towards the time and the lower bound of 400
  // ms holds.
  const auto started = std::chrono::steady_clock::now();
  auto run = policy.start(std::move(options), {});
  if (run.wait_for(20s) != std::future_status::ready) {
    // The future is destroyed before the policy and blocks until its thread ends. Without this
    // release a late run would hang the test here instead of failing it.
    policy.unstick();
    FAIL() << "the run outlived its predict deadline";
  }
  const auto took = std::chrono::steady_clock::now() - started;
  auto report = run.get();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), korvex::error::Error::Kind::Timeout) << korvex::error::to_string(report.error());
  // The lower bound shows that the deadline ended the run and not some earlier failure.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 10s);
  // The abandoned call is still running; the close waits for it.
  EXPECT_EQ(policy.predict->close_calls.load(), 0);
  EXPECT_TRUE(policy.closes_after_release());
}

TEST(LocalRun, ACancelledRunEndsWithinTheCloseTimeoutWhileItsPolicyNeverReturns) {
  EnvEndpoint endpoint(1, true);
  StuckPolicy policy;
  auto options = options_for(endpoint.address);
  options.timeouts.close = korvex_base::Duration::from_millis(500);
  korvex_base::async::CancellationToken cancel;
  auto run = policy.start(std::move(options), cancel);
  // Waits until the policy is inside its call, so the cancel is certain to meet a predict in
  // progress.
  ASSERT_EQ(policy.in_call.wait_for(20s), std::future_status::ready);
  // Read before the cancel, so the measured time cannot fall short of the 500 ms close timeout.
  const auto cancelled = std::chrono::steady_clock::now();
  cancel.cancel();
  if (run.wait_for(20s) != std::future_status::ready) {
    policy.unstick();
    FAIL() << "the cancelled run waited for its policy";
  }
  const auto took = std::chrono::steady_clock::now() - cancelled;
  auto report = run.get();
  ASSERT_FALSE(report);
  EXPECT_NE(korvex::error::to_string(report.error()).find("interrupted by the host (signal)"), std::string::npos);
  EXPECT_GE(took, 500ms);  // the route waited its close timeout for the predict
  EXPECT_LT(took, 10s);
  EXPECT_EQ(policy.predict->close_calls.load(), 0);
  EXPECT_TRUE(policy.closes_after_release());
}

TEST(LocalRun, ACancelledRunEndsWhileTheEndpointNeverAnswers) {
  // Connections are taken in by the kernel and then never answered.
  auto [socket, port] = korvex_grpc::env::testing::listen_tcp();
  auto handler = std::make_shared<FakeHandler>();
  korvex_base::async::CancellationToken cancel;
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto report = ModelWorker(handler, make_runtime())
                    .run_local_cancellable(options_for("tcp://127.0.0.1:" + std::to_string(port)), cancel);
  const auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(report);
  EXPECT_NE(korvex::error::to_string(report.error()).find("interrupted by the host (signal)"), std::string::npos)
      << korvex::error::to_string(report.error());
  EXPECT_LT(took, 5s);  // well before the connection attempt gives up
  // The handler is closed even though no session was ever set up.
  EXPECT_EQ(handler->closes.load(), 1);
}

TEST(LocalRun, ACancelledRunEndsWhileItsHandshakeIsNeverAnswered) {
  // A server that takes the connection and the call but never answers it:
  // no call of the service is ever asked for.
  korvex::env::v1::EnvService::AsyncService silent;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free port, which is written to the variable when the server
  // starts.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&silent);
  // An async service needs a completion queue before the server is built, even though no call is
  // ever requested on it.
  auto cq = builder.AddCompletionQueue();
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto handler = std::make_shared<FakeHandler>();
  korvex_base::async::CancellationToken cancel;
  std::thread canceller([cancel] {
    // Half a second leaves time to connect, so that the cancel meets the unanswered handshake and
    // not the connection attempt.
    std::this_thread::sleep_for(500ms);
    cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto report = ModelWorker(handler, make_runtime())
                    .run_local_cancellable(options_for("tcp://127.0.0.1:" + std::to_string(port)), cancel);
  const auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(report);
  EXPECT_NE(korvex::error::to_string(report.error()).find("interrupted by the host (signal)"), std::string::npos)
      << korvex::error::to_string(report.error());
  EXPECT_LT(took, 5s);
  EXPECT_EQ(handler->closes.load(), 1);
  // The order matters: the server is shut down first, with an immediate deadline that cancels the
  // pending call, then the queue. gRPC requires the queue to be drained until Next returns false
  // before it is destroyed.
  server->Shutdown(std::chrono::system_clock::now());
  cq->Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) {
  }
}

TEST(LocalRun, ACancelledRunWaitsForASlowCloseAtMostTheCloseTimeout) {
  EnvEndpoint endpoint(1);
  auto handler = std::make_shared<FakeHandler>();
  // The close takes 3 s but may hold the run for only 300 ms. With the cancel at 200 ms the run
  // should end after about 500 ms, far below the 2500 ms bound.
  handler->close_delay = 3s;
  auto options = options_for(endpoint.address);
  options.timeouts.close = korvex_base::Duration::from_millis(300);
  korvex_base::async::CancellationToken cancel;
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto report = ModelWorker(handler, make_runtime()).run_local_cancellable(std::move(options), cancel);
  const auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(report);
  const std::string text = korvex::error::to_string(report.error());
  // A reverse search that starts at position 0 can match only there, so this is a prefix test.
  EXPECT_EQ(text.rfind("internal error: local model run failed: ", 0), 0u) << text;
  // Both causes must show in one message: the cancel first, then the close that ran out of time.
  EXPECT_NE(text.find("interrupted by the host (signal); close hook failed: timeout after 300ms"), std::string::npos)
      << text;
  EXPECT_LT(took, 2500ms);  // before the close could have ended
  EXPECT_EQ(handler->closes.load(), 1);  // it has begun, and goes on alone
}

TEST(LocalRun, BackToBackRunsAreEachAdmitted) {
  EnvEndpoint endpoint(1);
  auto runtime = make_runtime();
  // A hundred runs for each setting share one server and one runtime, so a run that left its
  // session behind would block the next. In the second half every run also asks for the
  // environment to be closed, and the same server must still take the next one.
  for (bool close_env : {false, true}) {
    for (int i = 0; i < 100; ++i) {
      auto options = options_for(endpoint.address);
      options.max_episodes = 1;
      options.close_env = close_env;
      auto report = ModelWorker(std::make_shared<FakeHandler>(), runtime).run_local_cancellable(std::move(options), {});
      ASSERT_TRUE(report) << "run " << i << " (close_env " << close_env
                          << "): " << korvex::error::to_string(report.error());
    }
  }
}

TEST(LocalRun, LockstepCheckPassesForOneLaneOrHorizonOne) {
  // The three passing cases are the ways out that the refusal text names: a single lane, a lane
  // endpoint and a horizon of one. The last case has none of them.
  EXPECT_TRUE(check_lockstep_chunks(1, false, 8));
  EXPECT_TRUE(check_lockstep_chunks(4, true, 8));
  EXPECT_TRUE(check_lockstep_chunks(4, false, 1));
  EXPECT_FALSE(check_lockstep_chunks(2, false, 2));
}

}  // namespace
}  // namespace korvex_runtime::model
