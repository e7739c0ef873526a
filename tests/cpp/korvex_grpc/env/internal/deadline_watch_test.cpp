// The process-wide deadline watch: an expiry runs only for a deadline that
// passes before its ticket is finished, and a finish after an expiry waits
// for the expiry's action.
#include "korvex_grpc/env/internal/deadline_watch.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace korvex_grpc::env {
namespace {

using namespace std::chrono_literals;
using Clock = DeadlineWatch::Clock;

TEST(DeadlineWatchTest, FinishedInTimeNeverExpires) {
  std::atomic<int> expired{0};
  auto ticket = DeadlineWatch::instance().watch(Clock::now() + 100ms, [&] { ++expired; });
  EXPECT_FALSE(ticket.finish());
  EXPECT_FALSE(ticket.finish());  // already finished
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(expired.load(), 0);
}

TEST(DeadlineWatchTest, PassedDeadlineExpiresOnceAndFinishReportsIt) {
  std::atomic<int> expired{0};
  auto ticket = DeadlineWatch::instance().watch(Clock::now() + 50ms, [&] { ++expired; });
  const auto until = Clock::now() + 5s;
  while (expired.load() == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(expired.load(), 1);
  EXPECT_TRUE(ticket.finish());
  EXPECT_EQ(expired.load(), 1);
}

TEST(DeadlineWatchTest, DroppedTicketWithdrawsItsDeadline) {
  std::atomic<int> expired{0};
  { auto ticket = DeadlineWatch::instance().watch(Clock::now() + 50ms, [&] { ++expired; }); }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(expired.load(), 0);
}

TEST(DeadlineWatchTest, FinishWaitsForAnExpiryThatIsRunning) {
  std::atomic<bool> started{false};
  std::atomic<bool> action_done{false};
  auto ticket = DeadlineWatch::instance().watch(Clock::now(), [&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    action_done = true;
  });
  const auto until = Clock::now() + 5s;
  while (!started.load() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started.load());
  EXPECT_TRUE(ticket.finish());
  EXPECT_TRUE(action_done.load());
}

// An earlier deadline registered while the thread waits for a later one
// still expires on time, and each expires in its own turn.
TEST(DeadlineWatchTest, EarlierDeadlineExpiresBeforeALaterOne) {
  std::atomic<int> order{0};
  std::atomic<int> late_at{0};
  std::atomic<int> early_at{0};
  auto late = DeadlineWatch::instance().watch(Clock::now() + 400ms, [&] { late_at = ++order; });
  auto early = DeadlineWatch::instance().watch(Clock::now() + 50ms, [&] { early_at = ++order; });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(early_at.load(), 1);
  EXPECT_EQ(late_at.load(), 0);
  const auto until = Clock::now() + 5s;
  while (late_at.load() == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(late_at.load(), 2);
  EXPECT_TRUE(early.finish());
  EXPECT_TRUE(late.finish());
}

// Many tickets finished from several threads while the watch thread expires
// others: each expiry runs at most once, and only where finish says so.
TEST(DeadlineWatchTest, ConcurrentWatchesAgreeWithTheirExpiries) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto count = std::make_shared<std::atomic<int>>(0);
        auto ticket = DeadlineWatch::instance().watch(Clock::now() + std::chrono::microseconds((i * 37 + t) % 300),
                                                      [count] { ++*count; });
        std::this_thread::sleep_for(std::chrono::microseconds((i * 53) % 300));
        const bool expired = ticket.finish();
        if (count->load() != (expired ? 1 : 0)) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A forked child has a copy of the watch without its thread: it watches
// with a thread of its own.
TEST(DeadlineWatchTest, DeadlinesPassInAForkedChild) {
  { auto started = DeadlineWatch::instance().watch(Clock::now() + 1h, [] {}); }
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::atomic<bool> expired{false};
    auto ticket = DeadlineWatch::instance().watch(Clock::now() + 20ms, [&] { expired = true; });
    const auto until = Clock::now() + 5s;
    while (!expired.load() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    ::_exit(expired.load() && ticket.finish() ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace korvex_grpc::env
