/*
 * Runs the TelemetryTicker on a local io_context and watches what reaches the hooks. On a tick the
 * ticker takes the aggregator's window, sends it as an event unless it is empty, and flushes it,
 * while the totals stay. The io_context runs on the test thread only, so ticks happen just inside
 * run_for(), and the tests can record and inspect freely between runs.
 */
#include "korvex_runtime/telemetry/ticker.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "korvex_base/log.hpp"

namespace korvex_runtime::telemetry {
namespace {

using korvex_base::Duration;

// Stores the event before it fails, so events counts attempted deliveries, refused ones included.
class RecordingHooks : public hooks::RuntimeHooks {
 public:
  explicit RecordingHooks(bool fail = false) : fail_(fail) {}
  Outcome on_telemetry(hooks::TelemetrySnapshotEvent event) override {
    {
      // The inner scope releases the lock before the coroutine finishes.
      std::lock_guard lock(mu);
      events.push_back(std::move(event));
    }
    if (fail_) co_return tl::unexpected(HookError{"sink full"});
    co_return tl::expected<void, HookError>{};
  }
  std::mutex mu;
  std::vector<hooks::TelemetrySnapshotEvent> events;

 private:
  bool fail_;
};

hooks::RuntimeEnvContext context() { return {"e1", "local-env", "local-model", std::nullopt}; }

TEST(TelemetryTicker, ZeroIntervalStartsNoTicker) {
  asio::io_context io;
  auto ticker = TelemetryTicker::spawn(io.get_executor(), std::make_shared<SharedAggregator>(),
                                       std::make_shared<RecordingHooks>(), Duration::zero(), "s", context());
  EXPECT_FALSE(ticker.has_value());
}

TEST(TelemetryTicker, SendsEachWindowOnceAndNothingForEmptyWindows) {
  asio::io_context io;
  auto agg = std::make_shared<SharedAggregator>();
  auto hooks = std::make_shared<RecordingHooks>();
  lock_agg(*agg)->record("env.step", "env", 2.0, "rpc.total", Unit::Ms);
  lock_agg(*agg)->record("env.step", "env", 4.0, "rpc.total", Unit::Ms);
  // Shorter than the floor: ticks every millisecond.
  auto ticker = TelemetryTicker::spawn(io.get_executor(), agg, hooks, Duration::from_micros(100), "s1", context());
  ASSERT_TRUE(ticker.has_value());
  io.run_for(std::chrono::milliseconds(60));

  // The run spans many ticks, yet only the first window with data makes an event.
  ASSERT_EQ(hooks->events.size(), 1u);  // later windows were empty
  const auto& event = hooks->events[0];
  EXPECT_EQ(event.session_id, "s1");
  EXPECT_EQ(event.context, context());
  EXPECT_FALSE(event.cumulative);
  ASSERT_EQ(event.stats.size(), 1u);
  EXPECT_EQ(event.stats[0].count, 2u);
  EXPECT_EQ(event.stats[0].avg, 3.0);
  // The window was flushed; the totals were not.
  EXPECT_TRUE(lock_agg(*agg)->snapshot(false).stats.empty());
  EXPECT_EQ(lock_agg(*agg)->snapshot(true).stats[0].count, 2u);

  // Destroying the ticker must end its task. A timer still waiting would count as work and keep
  // the io_context from reporting that it stopped.
  ticker.reset();
  io.run_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(io.stopped());  // the task ended: nothing is left to run
}

TEST(TelemetryTicker, ImmediateFirstTickIsNotSent) {
  asio::io_context io;
  auto agg = std::make_shared<SharedAggregator>();
  auto hooks = std::make_shared<RecordingHooks>();
  lock_agg(*agg)->record("env.step", "env", 1.0, "rpc.total", Unit::Ms);
  auto ticker = TelemetryTicker::spawn(io.get_executor(), agg, hooks, Duration::from_secs(30), "s", context());
  // With a 30 s interval, only the immediate first tick can fall within these 30 ms. It must
  // neither send the recorded value nor flush it, so the value is still in the window afterwards.
  io.run_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(hooks->events.empty());
  EXPECT_EQ(lock_agg(*agg)->snapshot(false).stats.size(), 1u);
}

TEST(TelemetryTicker, FailingHookIsLoggedAndTheTickerGoesOn) {
  korvex_base::log::testing::Capture capture("warn");
  asio::io_context io;
  auto agg = std::make_shared<SharedAggregator>();
  auto hooks = std::make_shared<RecordingHooks>(true);
  auto ticker = TelemetryTicker::spawn(io.get_executor(), agg, hooks, Duration::from_millis(2), "s", context());
  for (int round = 0; round < 2; ++round) {
    lock_agg(*agg)->record("env.step", "env", 1.0, "rpc.total", Unit::Ms);
    // A stopped io_context returns from run_for() at once until it is restarted.
    io.restart();
    io.run_for(std::chrono::milliseconds(25));
  }
  // Two rounds give exactly two events: a window whose hook failed is not sent again on later
  // ticks, and the second round shows the ticker survived the first failure.
  EXPECT_EQ(hooks->events.size(), 2u);
  auto warns = capture.with_message("runtime hook on_telemetry (window) failed: sink full");
  EXPECT_EQ(warns.size(), 2u);
}

TEST(TelemetryTicker, AbortedTickerCallsNoMoreHooks) {
  asio::io_context io;
  auto agg = std::make_shared<SharedAggregator>();
  auto hooks = std::make_shared<RecordingHooks>();
  auto ticker = TelemetryTicker::spawn(io.get_executor(), agg, hooks, Duration::from_millis(1), "s", context());
  // Aborted before the io_context has run at all, so no tick may send or flush the value recorded
  // next.
  ticker->abort();
  lock_agg(*agg)->record("env.step", "env", 1.0, "rpc.total", Unit::Ms);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(hooks->events.empty());
  EXPECT_EQ(lock_agg(*agg)->snapshot(false).stats.size(), 1u);
}

}  // namespace
}  // namespace korvex_runtime::telemetry
