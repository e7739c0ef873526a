/*
 * Checks that cancelling a token wakes its waiters and reaches its children, and that a wait which
 * loses a race is withdrawn. Coroutines take the token by value, so the copies must share one
 * state for a cancel through one handle to reach the others. Most failures here would be hangs,
 * which is why the runs have a time limit and their result is asserted.
 */
#include "korvex_base/async/cancellation_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "korvex_base/async/run_util.hpp"

using korvex_base::async::CancellationToken;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

TEST(CancellationToken, WakesEveryWaiter) {
  asio::io_context ctx;
  CancellationToken token;
  std::atomic<int> woken{0};
  constexpr int kWaiters = 200;
  for (int i = 0; i < kWaiters; ++i) {
    korvex_test::spawn(ctx, [](CancellationToken t, std::atomic<int>& n) -> asio::awaitable<void> {
      co_await t.cancelled();
      EXPECT_TRUE(t.is_cancelled());
      ++n;
    }(token, woken));
  }
  // The delay gives the waiters time to park. One that starts late still passes, since waiting on
  // a cancelled token completes at once.
  korvex_test::spawn(ctx, [](CancellationToken t) -> asio::awaitable<void> {
    co_await korvex_test::sleep_for(5ms);
    t.cancel();
    t.cancel();  // a second cancel changes nothing
  }(token));
  ASSERT_TRUE(korvex_test::run_threads(ctx, 4));
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(CancellationToken, WaitAfterCancelCompletesAtOnce) {
  asio::io_context ctx;
  CancellationToken token;
  token.cancel();
  bool done = false;
  korvex_test::spawn(ctx, [](CancellationToken t, bool& d) -> asio::awaitable<void> {
    co_await t.cancelled();
    // Both ways of waiting must complete on a token that was cancelled before either began.
    co_await t.async_wait();
    d = true;
  }(token, done));
  ASSERT_TRUE(korvex_test::run_threads(ctx, 1, 2s));
  EXPECT_TRUE(done);
}

TEST(CancellationToken, ChildFollowsParentButNotTheOtherWay) {
  CancellationToken parent;
  CancellationToken a = parent.child();
  CancellationToken grandchild = a.child();
  CancellationToken b = parent.child();
  // Cancelling the middle of the tree shows both directions: the grandchild below follows, the
  // parent above and the sibling b do not.
  a.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  parent.cancel();
  EXPECT_TRUE(b.is_cancelled());
  // A child made after the cancel must start out cancelled, as no later event would reach it.
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancellationToken, ChildWaiterWakesWhenParentIsCancelled) {
  asio::io_context ctx;
  CancellationToken parent;
  bool woke = false;
  // The coroutine's parameter is the only handle to this child, so the cancel has to travel
  // through the parent's link to it.
  korvex_test::spawn(ctx, [](CancellationToken c, bool& w) -> asio::awaitable<void> {
    co_await c.cancelled();
    w = true;
  }(parent.child(), woke));
  korvex_test::spawn(ctx, [](CancellationToken p) -> asio::awaitable<void> {
    co_await korvex_test::sleep_for(2ms);
    p.cancel();
  }(parent));
  ASSERT_TRUE(korvex_test::run_threads(ctx, 2, 5s));
  EXPECT_TRUE(woke);
}

TEST(CancellationToken, WaitLosingARaceLeavesNothingBehind) {
  // The timer wins; the token wait must be withdrawn through its cancellation
  // slot, otherwise run() would never run out of work.
  asio::io_context ctx;
  CancellationToken token;
  int timer_wins = 0;
  korvex_test::spawn(ctx, [](CancellationToken t, int& wins) -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto r = co_await (t.cancelled() || korvex_test::sleep_for(100us));
      if (r.index() == 1) ++wins;
    }
  }(token, timer_wins));
  ASSERT_TRUE(korvex_test::run_threads(ctx, 2, 10s));
  // Nobody cancels this token, so the timer is the only side that can win.
  EXPECT_EQ(timer_wins, 50);
  EXPECT_FALSE(token.is_cancelled());
}

TEST(CancellationToken, CancelRacingWithWithdrawnWaitsNeverHangs) {
  for (int round = 0; round < 30; ++round) {
    asio::io_context ctx;
    CancellationToken token;
    std::atomic<int> finished{0};
    constexpr int kWaiters = 40;
    for (int i = 0; i < kWaiters; ++i) {
      korvex_test::spawn(ctx, [](CancellationToken t, std::atomic<int>& f, int i) -> asio::awaitable<void> {
        // Timers run from 0 to 49 us around the cancel at 20 us: i = 3 gives 21 us, i = 8 gives 56
        // % 50 = 6 us. Some waits are thus being withdrawn just as the cancel arrives.
        co_await (t.cancelled() || korvex_test::sleep_for(std::chrono::microseconds(i * 7 % 50)));
        // Whichever side won, this wait must finish, either at once or when the cancel comes. A
        // lost wake-up would leave the task hanging.
        co_await t.cancelled();
        ++f;
      }(token, finished, i));
    }
    korvex_test::spawn(ctx, [](CancellationToken t) -> asio::awaitable<void> {
      co_await korvex_test::sleep_for(20us);
      t.cancel();
    }(token));
    ASSERT_TRUE(korvex_test::run_threads(ctx, 4, 10s)) << "round " << round;
    EXPECT_EQ(finished.load(), kWaiters);
  }
}

TEST(CancellationToken, CancelledAwaitableOutlivesItsHandle) {
  asio::io_context ctx;
  bool done = false;
  std::optional<CancellationToken> keep(std::in_place);
  // An asio awaitable does not start until it is awaited, so at this point no code of the wait has
  // run. It must keep the token's state alive by itself, because the handle it came from is
  // destroyed two lines below.
  auto waiting = keep->cancelled();
  CancellationToken other = *keep;
  keep.reset();
  korvex_test::spawn(ctx, [](asio::awaitable<void> w, bool& d) -> asio::awaitable<void> {
    co_await std::move(w);
    d = true;
  }(std::move(waiting), done));
  other.cancel();
  ASSERT_TRUE(korvex_test::run_threads(ctx, 1, 2s));
  EXPECT_TRUE(done);
}

}  // namespace
