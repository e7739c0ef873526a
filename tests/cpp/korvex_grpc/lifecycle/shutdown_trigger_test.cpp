/*
 * Checks that a ShutdownTrigger fires once, keeps the first reason and wakes its waiters, from one
 * thread and from many. Copies share one state, so tests pass the trigger by value to coroutines
 * and threads and still observe the same firing. The reason must be visible to whoever sees the
 * fired flag or wakes from a wait.
 */
#include "korvex_grpc/lifecycle/shutdown_trigger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "korvex_base/async/run_util.hpp"

using korvex_grpc::lifecycle::ShutdownTrigger;

namespace {

TEST(ShutdownTrigger, FiresOnceWithTheFirstReason) {
  ShutdownTrigger t;
  EXPECT_FALSE(t.is_fired());
  EXPECT_FALSE(t.reason().has_value());
  ShutdownTrigger copy = t;
  EXPECT_TRUE(copy.trigger("sigint"));
  // The copy has already fired the shared state, so this call returns false and "sigint" stays the
  // reason.
  EXPECT_FALSE(t.trigger("idle timeout"));
  EXPECT_TRUE(t.is_fired());
  EXPECT_EQ(t.reason(), "sigint");
  EXPECT_TRUE(t.token().is_cancelled());
}

TEST(ShutdownTrigger, WaitAfterFiringCompletesAtOnce) {
  asio::io_context ctx;
  ShutdownTrigger t;
  t.trigger("local shutdown");
  int done = 0;
  // The trigger is a parameter, not a capture: parameters are copied into the coroutine frame,
  // while captures would die with the temporary lambda before the coroutine resumes.
  korvex_test::spawn(ctx, [](ShutdownTrigger tr, int& d) -> asio::awaitable<void> {
    co_await tr.cancelled();
    co_await tr.cancelled_owned();
    ++d;
  }(t, done));
  ASSERT_TRUE(korvex_test::run_threads(ctx, 1, std::chrono::seconds(2)));
  EXPECT_EQ(done, 1);
}

TEST(ShutdownTrigger, WaitersWakeWithTheReasonAlreadyStored) {
  asio::io_context ctx;
  ShutdownTrigger t;
  std::atomic<int> saw_reason{0};
  for (int i = 0; i < 20; ++i) {
    korvex_test::spawn(ctx, [](ShutdownTrigger tr, std::atomic<int>& n) -> asio::awaitable<void> {
      co_await tr.cancelled();
      if (tr.reason() == "remote shutdown") ++n;
    }(t, saw_reason));
  }
  // The 5 ms delay gives the waiters time to suspend first. One that starts late still completes,
  // since a wait after firing returns at once.
  std::thread firer([t] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    t.trigger("remote shutdown");
  });
  ASSERT_TRUE(korvex_test::run_threads(ctx, 4, std::chrono::seconds(5)));
  firer.join();
  EXPECT_EQ(saw_reason.load(), 20);
}

TEST(ShutdownTrigger, FiredFlagIsNeverSeenWithoutItsReason) {
  // Watchers poll the flag while another thread fires; whoever sees it fired
  // must find the reason.
  constexpr int kWatchers = 3;
  for (int round = 0; round < 400; ++round) {
    ShutdownTrigger t;
    std::atomic<int> ready{0};
    std::atomic<bool> missing{false};
    std::vector<std::thread> watchers;
    for (int w = 0; w < kWatchers; ++w) {
      watchers.emplace_back([&] {
        // Counting in before polling lets the main thread hold the trigger back until all three
        // watchers are running, which makes the narrow window between flag and reason likelier to
        // be hit.
        ++ready;
        while (!t.is_fired()) {
        }
        if (!t.reason()) missing = true;
      });
    }
    while (ready.load() < kWatchers) std::this_thread::yield();
    t.trigger("drop");
    for (auto& w : watchers) w.join();
    ASSERT_FALSE(missing.load()) << "round " << round;
  }
}

TEST(ShutdownTrigger, ConcurrentFiringHasOneWinner) {
  ShutdownTrigger t;
  std::atomic<int> winners{0};
  std::atomic<int> winner_id{-1};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run. Only the thread
    // whose trigger call returned true writes winner_id.
    ts.emplace_back([&, i] {
      if (t.trigger("reason-" + std::to_string(i))) {
        ++winners;
        winner_id = i;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(t.reason(), "reason-" + std::to_string(winner_id.load()));
}

}  // namespace
