/*
 * Runs three coroutines against two permits on a hand-polled io_context, so each check sees a
 * settled state without threads.
 */
#include "korvex_base/async/semaphore.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "korvex_base/async/run_util.hpp"

using korvex_base::async::AsyncSemaphore;

namespace {

asio::awaitable<void> take(std::shared_ptr<AsyncSemaphore> pool, std::vector<AsyncSemaphore::Permit>& held) {
  held.push_back(co_await pool->acquire());
}

TEST(AsyncSemaphore, WaitsWhileEveryPermitIsOutAndWakesOnRelease) {
  asio::io_context ctx;
  auto pool = std::make_shared<AsyncSemaphore>(2);
  std::vector<AsyncSemaphore::Permit> held;
  for (int i = 0; i < 3; ++i) korvex_test::spawn(ctx, take(pool, held));
  ctx.poll();
  EXPECT_EQ(held.size(), 2u);
  EXPECT_EQ(pool->available(), 0u);
  // The emptied permit keeps its place in the vector, so the three entries counted later hold only
  // two live permits.
  held.front().release();
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(held.size(), 3u);
  EXPECT_EQ(pool->available(), 0u);
  held.clear();
  EXPECT_EQ(pool->available(), 2u);
}

}  // namespace
