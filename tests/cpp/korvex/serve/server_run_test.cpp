// Serving an environment from start to close on a bound listener: the notice
// that the server is serving comes once a client is answered, however long the
// start took, and never for a run that failed before it served; a close that
// a stopping signal made fail is a warning.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "korvex/bound.hpp"
#include "korvex/env/env_test_support.hpp"
#include "korvex/env/lanes/lane_env.hpp"
#include "korvex/env/remote_vector_env.hpp"
#include "korvex/env/wire/lane_adapter.hpp"
#include "korvex/serve/internal/foreground_signals.hpp"
#include "korvex/serve/server_run.hpp"
#include "korvex_base/log.hpp"
#include "korvex_grpc/env/async_support.hpp"

namespace korvex::serve {
namespace {

using namespace std::chrono_literals;
using korvex_test::AsyncRunner;
using korvex_test::with_timeout;

// Longer than a client waits below for its handshake: a notice given before
// the server serves would leave that client unanswered.
constexpr auto kSlowStart = 3000ms;
constexpr auto kHandshakeLimit = 2000ms;

// Two lanes, built only after `delay` (as on a loaded machine), or a build
// that fails after it.
ServedEnvironment slow_lanes(std::chrono::milliseconds delay, bool fail) {
  ServedEnvironment served;
  served.build = [delay, fail](korvex_base::async::Runtime&) -> tl::expected<std::shared_ptr<Environment>, std::string> {
    std::this_thread::sleep_for(delay);
    if (fail) return tl::unexpected(std::string("no lanes today"));
    auto lanes = env::lanes::LaneEnv::create(env_test::make_envs(2, std::make_shared<env_test::Journal>()));
    if (!lanes) return tl::unexpected(korvex_spaces::to_string(lanes.error()));
    return std::make_shared<env::wire::WireLaneAdapter>(std::move(*lanes), korvex_spaces::ValidationPolicy::Warn);
  };
  served.close_unserved = [] {
    return CloseHook([]() -> asio::awaitable<CloseResult> { co_return CloseResult{}; });
  };
  return served;
}

// A server run on a thread of its own, as a background server's.
struct BackgroundRun {
  explicit BackgroundRun(ServedEnvironment served) {
    auto listener = bound::BoundListener::bind(address::BindAddress{address::BindAddress::Tcp{"127.0.0.1", 0}});
    EXPECT_TRUE(listener.has_value());
    endpoint = address::to_string(*listener->local_addr());
    ServerResources resources{std::make_shared<korvex_base::async::Runtime>(), {}, std::move(*listener)};
    thread = std::thread([this, resources = std::move(resources), served = std::move(served)]() mutable {
      RunOutcome run = run_server(resources, std::move(served), endpoint, trigger, false, "server_run_test",
                                  [this] { serving.set_value(); });
      release_runtime(std::move(resources.runtime), std::move(run.close_pending));
      outcome.set_value(std::move(run.error));
    });
  }
  ~BackgroundRun() {
    trigger.trigger("test finished");
    if (thread.joinable()) thread.join();
  }

  std::string endpoint;
  ShutdownTrigger trigger;
  std::promise<void> serving;
  std::promise<std::optional<std::string>> outcome;
  std::thread thread;
};

TEST(ServerRun, AClientConnectingOnceServingIsAnnouncedIsAnsweredHoweverSlowTheStart) {
  BackgroundRun run(slow_lanes(kSlowStart, false));
  ASSERT_EQ(run.serving.get_future().wait_for(30s), std::future_status::ready);

  AsyncRunner rt;
  auto parsed = address::ConnectAddress::parse(run.endpoint);
  ASSERT_TRUE(parsed.has_value());
  auto connected = rt.run([&] { return with_timeout(env::RemoteVectorEnv::connect_to(*parsed), kHandshakeLimit); });
  ASSERT_TRUE(connected.has_value()) << "no handshake answer within " << kHandshakeLimit.count() << " ms";
  ASSERT_TRUE(connected->has_value()) << error::to_string(connected->error());
  EXPECT_EQ((*connected)->num_envs(), 2u);

  run.trigger.trigger("test finished");
  auto outcome = run.outcome.get_future();
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), std::nullopt);
}

TEST(ServerRun, ARunWhoseBuildFailsNeverAnnouncesServing) {
  BackgroundRun run(slow_lanes(0ms, true));
  auto outcome = run.outcome.get_future();
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), std::optional<std::string>("no lanes today"));
  EXPECT_EQ(run.serving.get_future().wait_for(0s), std::future_status::timeout);
}

// Two lanes whose second fails to close; `workers_ended` is what the
// environment says of that failure.
ServedEnvironment lanes_whose_close_fails(bool workers_ended) {
  ServedEnvironment served = slow_lanes(0ms, false);
  served.build = [](korvex_base::async::Runtime&) -> tl::expected<std::shared_ptr<Environment>, std::string> {
    auto envs = env_test::make_envs(2, std::make_shared<env_test::Journal>());
    envs[1]->behaviour["close"].fail = korvex_spaces::EnvRuntimeError::runtime("pipe to worker broken");
    auto lanes = env::lanes::LaneEnv::create(std::move(envs));
    if (!lanes) return tl::unexpected(korvex_spaces::to_string(lanes.error()));
    return std::make_shared<env::wire::WireLaneAdapter>(std::move(*lanes), korvex_spaces::ValidationPolicy::Warn);
  };
  served.close_met_ended_workers = [workers_ended] { return workers_ended; };
  return served;
}

// A close that failed only because the stopping signal had already ended the
// environment's workers is a warning, after SIGINT or SIGTERM alone.
TEST(ServerRun, ACloseFailedByTheStoppingSignalsEndOfTheWorkersIsAWarning) {
  struct Case {
    const char* reason;
    bool workers_ended;
    bool warned;
  };
  const Case cases[] = {
      {kSigintReason, true, true},   {kSigtermReason, true, true},   {kSigintReason, false, false},
      {"test finished", true, false}, {"idle timeout", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.reason << ", workers ended: " << c.workers_ended);
    korvex_base::log::testing::Capture capture("warn");
    std::optional<std::string> outcome;
    {
      BackgroundRun run(lanes_whose_close_fails(c.workers_ended));
      ASSERT_EQ(run.serving.get_future().wait_for(30s), std::future_status::ready);
      run.trigger.trigger(c.reason);
      auto ended = run.outcome.get_future();
      ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
      outcome = ended.get();
    }
    const auto warnings = capture.with_message(
        "environment close failed: the signal that stopped the server had already ended the environment's worker "
        "processes");
    if (c.warned) {
      EXPECT_EQ(outcome, std::nullopt);
      EXPECT_EQ(warnings.size(), 1u);
    } else {
      EXPECT_EQ(outcome, std::optional<std::string>("[Internal] lane 1: pipe to worker broken"));
      EXPECT_TRUE(warnings.empty());
    }
  }
}

}  // namespace
}  // namespace korvex::serve
