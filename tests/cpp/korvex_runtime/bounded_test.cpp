/*
 * Checks the three ways a time-limited coroutine can end: a value before the limit, the limit
 * passing first, or an end without a value. Each test spawns run_bounded on its own thread pool
 * and blocks on a future, so the assertions run on the test's thread. The pool is joined last,
 * once the outcome is known.
 */
#include "korvex_runtime/bounded.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "korvex_runtime/error.hpp"

namespace korvex_runtime {
namespace {

using korvex_base::Duration;
using Outcome = tl::expected<int, RuntimeError>;

// An operation that finishes only after `delay`, then writes through what it
// owns; `touched` tells whether it got that far.
struct SlowOp {
  std::chrono::milliseconds delay;
  std::shared_ptr<std::atomic<bool>> touched;
  asio::awaitable<Outcome> operator()() {
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(asio::use_awaitable);
    touched->store(true);
    co_return 7;
  }
};

TEST(RunBounded, DeliversAResultThatArrivesInTime) {
  asio::thread_pool pool(2);
  auto touched = std::make_shared<std::atomic<bool>>(false);
  auto f = asio::co_spawn(pool, run_bounded(SlowOp{std::chrono::milliseconds(1), touched}, Duration::from_secs(5)),
                          asio::use_future);
  auto r = f.get();
  ASSERT_TRUE(r.has_value());
  // The first dereference opens run_bounded's own result, the second the operation's Outcome:
  // running out of time and failing are separate layers.
  EXPECT_EQ(**r, 7);
  pool.join();
}

TEST(RunBounded, AbandonsAnOperationThatOutlivesItsLimitAndStopsIt) {
  asio::thread_pool pool(2);
  auto touched = std::make_shared<std::atomic<bool>>(false);
  auto prepared = RuntimeError::operation_timeout("e1", "local-env", kEnvStep, 3, Duration::from_millis(20));
  auto f = asio::co_spawn(
      pool, run_bounded(SlowOp{std::chrono::milliseconds(300), touched}, Duration::from_millis(20)), asio::use_future);
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), BoundedFailure::TimedOut);
  EXPECT_EQ(to_string(prepared), "env.step timed out on route e1 component local-env at runtime step 3 after 20ms");
  // The abandoned task was told to stop at its wait and never resumed past it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The 300 ms wait would be over by now, so a task that survived the 20 ms limit would have set
  // the flag.
  EXPECT_FALSE(touched->load());
  pool.join();
}

TEST(RunBounded, ReportsATaskThatEndsWithoutAValue) {
  asio::thread_pool pool(1);
  auto f = asio::co_spawn(pool,
                          run_bounded([]() -> asio::awaitable<Outcome> {
                            throw std::runtime_error("boom");
                            // Never reached, but it makes the lambda a coroutine. Without it the
                            // throw would escape from the call itself, not from the awaited task.
                            co_return 0;
                          }, Duration::from_secs(5)),
                          asio::use_future);
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), BoundedFailure::NoResult);
  pool.join();
}

}  // namespace
}  // namespace korvex_runtime
