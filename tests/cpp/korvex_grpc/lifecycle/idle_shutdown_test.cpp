/*
 * Runs the idle watchdog on a live two-thread executor and checks when it fires its
 * ShutdownTrigger. Tests report Started and Finished through the optional sender that
 * start_idle_shutdown returns, then poll the trigger from the test thread. The idle period runs
 * only while the count of active work is zero, and losing the sender fires the trigger without
 * waiting for the period. Timings are real, so the lower bounds leave about 10 ms of slack.
 */
#include "korvex_grpc/lifecycle/idle_shutdown.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

using korvex_base::Duration;
using korvex_grpc::lifecycle::ActivityFinishedGuard;
using korvex_grpc::lifecycle::IdleActivity;
using korvex_grpc::lifecycle::report_activity;
using korvex_grpc::lifecycle::ShutdownTrigger;
using korvex_grpc::lifecycle::start_idle_shutdown;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A server runtime for the watchdog: two threads, stopped and joined at the end.
class Runtime {
 public:
  // Without the work guard, run() would return at once on an empty context and the threads would
  // end before a watchdog was started.
  Runtime() : work_(asio::make_work_guard(ctx_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  // stop() makes run() return even with a long timer pending, such as the 3600 s one below. The
  // joins must finish before ctx_ is destroyed, because the threads still use it.
  ~Runtime() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Waits (generously) for the trigger; returns how long it took.
std::optional<Clock::duration> wait_fired(const ShutdownTrigger& t, Clock::time_point since,
                                          Clock::duration limit = 5s) {
  while (Clock::now() - since < limit) {
    if (t.is_fired()) return Clock::now() - since;
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

TEST(IdleShutdown, WithoutATimeoutThereIsNoWatchdog) {
  Runtime rt;
  ShutdownTrigger t;
  EXPECT_FALSE(start_idle_shutdown(rt.executor(), std::nullopt, t).has_value());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(t.is_fired());
}

TEST(IdleShutdown, FiresAfterTheIdlePeriodWithoutWork) {
  Runtime rt;
  ShutdownTrigger t;
  auto start = Clock::now();
  auto tx = start_idle_shutdown(rt.executor(), Duration::from_millis(150), t);
  ASSERT_TRUE(tx.has_value());
  auto took = wait_fired(t, start);
  ASSERT_TRUE(took.has_value());
  EXPECT_GE(*took, 140ms);
  EXPECT_EQ(t.reason(), "idle timeout");
}

TEST(IdleShutdown, DoesNotFireWhileARequestIsActive) {
  Runtime rt;
  ShutdownTrigger t;
  auto tx = start_idle_shutdown(rt.executor(), Duration::from_millis(100), t);
  // Two Started and one Finished leave a count of 2 - 1 = 1, so the 400 ms sleep, four idle
  // periods long, must pass without firing.
  report_activity(tx, IdleActivity::Started);
  report_activity(tx, IdleActivity::Started);
  report_activity(tx, IdleActivity::Finished);
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(t.is_fired()) << "one unit of work is still active";
  // Read before the guard's destructor reports Finished, so the measured time cannot come out
  // shorter than the real idle period.
  auto finished_at = Clock::now();
  {
    ActivityFinishedGuard done(tx);  // the second Finished starts the idle period
  }
  auto took = wait_fired(t, finished_at);
  ASSERT_TRUE(took.has_value());
  EXPECT_GE(*took, 90ms);
  EXPECT_EQ(t.reason(), "idle timeout");
}

TEST(IdleShutdown, AStrayFinishedRestartsTheIdlePeriod) {
  Runtime rt;
  ShutdownTrigger t;
  auto tx = start_idle_shutdown(rt.executor(), Duration::from_millis(200), t);
  // 600 ms is three idle periods, but a report arrives about every 40 ms, so no full 200 ms of
  // silence builds up.
  auto until = Clock::now() + 600ms;
  while (Clock::now() < until) {
    report_activity(tx, IdleActivity::Finished);
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_FALSE(t.is_fired());
  // The count stayed at 0: one Started is enough to be busy again.
  report_activity(tx, IdleActivity::Started);
  // Had the strays pushed the count below zero, one Started would not make it positive and the
  // trigger would fire within these two periods.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(t.is_fired());
}

TEST(IdleShutdown, FiresWhenEverySenderIsGone) {
  Runtime rt;
  ShutdownTrigger t;
  auto tx = start_idle_shutdown(rt.executor(), Duration::from_secs(3600), t);
  report_activity(tx, IdleActivity::Started);
  auto start = Clock::now();
  // The period is an hour and one request is still active, so only the loss of the sender can
  // explain a firing within 2 s.
  tx.reset();
  auto took = wait_fired(t, start, 2s);
  ASSERT_TRUE(took.has_value());
  EXPECT_EQ(t.reason(), "idle timeout");
}

TEST(IdleShutdown, ASecondFiringChangesNothing) {
  Runtime rt;
  ShutdownTrigger t;
  auto tx = start_idle_shutdown(rt.executor(), Duration::from_millis(50), t);
  EXPECT_TRUE(t.trigger("local shutdown"));
  std::this_thread::sleep_for(200ms);  // the watchdog fires too, and loses
  EXPECT_EQ(t.reason(), "local shutdown");
}

TEST(IdleShutdown, AnUnrepresentablePeriodNeverFires) {
  Runtime rt;
  ShutdownTrigger t;
  // A deadline of now plus Duration::max() would overflow. The Started and Finished pair below
  // checks the restarted period as well as the first one.
  auto tx = start_idle_shutdown(rt.executor(), Duration::max(), t);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(t.is_fired());
  report_activity(tx, IdleActivity::Started);
  report_activity(tx, IdleActivity::Finished);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(t.is_fired());
}

TEST(IdleShutdown, ReportingWithoutASenderDoesNothing) {
  report_activity(std::nullopt, IdleActivity::Started);
  ActivityFinishedGuard g(std::nullopt);
}

}  // namespace
