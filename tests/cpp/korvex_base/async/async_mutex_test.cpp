/*
 * Checks that a coroutine mutex keeps holders apart, serves waiters in turn and comes free again.
 * Spawned coroutines do nothing until the test polls or runs the context, so a test can park
 * waiters before it frees the lock. The contention tests share an Exclusion, which the coroutines
 * change and the test reads once run_threads has joined its threads.
 */
#include "korvex_base/async/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>

#include "korvex_base/async/run_util.hpp"

using korvex_base::async::AsyncMutex;
using korvex_base::async::AsyncMutexed;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context ctx;
  AsyncMutex mu;
  std::vector<int> order;
  auto held = mu.try_lock();
  ASSERT_TRUE(held);
  for (int i = 0; i < 10; ++i) {
    // The lambda captures nothing: its closure dies at the end of this statement, while parameters
    // live on in the coroutine frame. The references are to locals that outlast the run.
    korvex_test::spawn(ctx, [](AsyncMutex& m, std::vector<int>& o, int i) -> asio::awaitable<void> {
      auto g = co_await m.lock();
      o.push_back(i);
      // Yield while holding, so a later arrival could overtake if unfair.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }(mu, order, i));
  }
  ctx.poll();  // every waiter is parked now, in spawn order
  EXPECT_FALSE(mu.try_lock()) << "a queued mutex must not be taken past its waiters";
  // Starts the chain: each guard's release at the end of a coroutine lets the next waiter in.
  held.reset();
  ctx.restart();
  ASSERT_TRUE(korvex_test::run_threads(ctx, 1, 5s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_FALSE(mu.is_locked());
}

// The plain fields are touched only while mu is held, so a broken lock shows up in them. gave_up
// must be atomic because it is raised without the lock.
struct Exclusion {
  AsyncMutex mu;
  int inside = 0;
  int max_inside = 0;
  bool overlap = false;
  long counter = 0;
  std::atomic<int> got{0};
  std::atomic<int> gave_up{0};
};

asio::awaitable<void> count_under_lock(Exclusion& x, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    auto g = co_await x.mu.lock();
    ++x.inside;
    x.max_inside = std::max(x.max_inside, x.inside);
    long c = x.counter;
    // The yield splits the read of counter from its write. Two tasks inside at once could both
    // read 7 and both write 8, leaving the total short of 64 * 50 = 3200.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    x.counter = c + 1;
    --x.inside;
  }
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  asio::io_context ctx;
  Exclusion x;
  constexpr int kTasks = 64, kRounds = 50;
  for (int t = 0; t < kTasks; ++t) korvex_test::spawn(ctx, count_under_lock(x, kRounds));
  ASSERT_TRUE(korvex_test::run_threads(ctx, 8));
  EXPECT_EQ(x.counter, kTasks * kRounds);
  EXPECT_EQ(x.max_inside, 1);
  EXPECT_FALSE(x.mu.is_locked());
}

asio::awaitable<void> lock_or_give_up(Exclusion& x, int t) {
  for (int r = 0; r < 10; ++r) {
    // The timer varies from 0 to 39 us, for example (3 * 13 + 5) % 40 = 4, so the lock wins some
    // races and loses others. Index 0 holds the guard, index 1 means the timer won.
    auto res = co_await (x.mu.lock() || korvex_test::sleep_for(std::chrono::microseconds((t * 13 + r) % 40)));
    if (res.index() == 0) {
      auto g = std::move(std::get<0>(res));
      if (++x.inside != 1) x.overlap = true;
      co_await korvex_test::sleep_for(10us);
      --x.inside;
      ++x.got;
    } else {
      ++x.gave_up;
    }
  }
}

TEST(AsyncMutex, WithdrawnWaitsNeitherTakeNorLeakTheLock) {
  // Waits abandoned through a racing timer, under contention on several
  // threads: afterwards the mutex must be free and no task stuck.
  for (int round = 0; round < 20; ++round) {
    asio::io_context ctx;
    Exclusion x;
    for (int t = 0; t < 32; ++t) korvex_test::spawn(ctx, lock_or_give_up(x, t));
    ASSERT_TRUE(korvex_test::run_threads(ctx, 4, std::chrono::seconds(20))) << "round " << round;
    EXPECT_FALSE(x.overlap);
    // 32 tasks make 10 attempts each, and an attempt raises exactly one of the two counters.
    EXPECT_EQ(x.got + x.gave_up, 320);
    EXPECT_FALSE(x.mu.is_locked());
    EXPECT_TRUE(x.mu.try_lock().has_value());
  }
}

TEST(AsyncMutex, GuardUnlocksOnceWhenMovedAndReleased) {
  AsyncMutex mu;
  auto g = mu.try_lock();
  ASSERT_TRUE(g);
  AsyncMutex::Guard moved = std::move(*g);
  EXPECT_FALSE(g->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_TRUE(mu.is_locked());
  moved.unlock();
  // The guard gave up ownership in the first call, so this one has nothing to unlock.
  moved.unlock();
  EXPECT_FALSE(mu.is_locked());
}

TEST(AsyncMutexed, GivesAccessToTheValueUnderTheLock) {
  asio::io_context ctx;
  AsyncMutexed<std::vector<int>> v;
  for (int i = 0; i < 100; ++i) {
    korvex_test::spawn(ctx, [](AsyncMutexed<std::vector<int>>& m, int i) -> asio::awaitable<void> {
      auto locked = co_await m.lock();
      locked->push_back(i);
    }(v, i));
  }
  ASSERT_TRUE(korvex_test::run_threads(ctx, 4));
  auto l = v.try_lock();
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->size(), 100u);
  EXPECT_FALSE(v.try_lock());
}

}  // namespace
