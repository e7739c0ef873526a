/*
 * Checks ordering, closing and cancelled waits of the unbounded channel. Coroutines on an
 * io_context receive into a vector while the test, or threads holding copies of the sender, send.
 * The channel ends for the receiver when the last sender copy is gone, so the tests drop their own
 * sender to let the drain finish.
 */
#include "korvex_base/async/unbounded_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "korvex_base/async/run_util.hpp"

using korvex_base::async::unbounded_channel;
using korvex_base::async::UnboundedReceiver;
using korvex_base::async::UnboundedSender;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Takes both arguments by reference, so the receiver and the vector must outlive the coroutine.
asio::awaitable<void> drain(UnboundedReceiver<int>& rx, std::vector<int>& out) {
  while (auto v = co_await rx.recv()) out.push_back(*v);
}

TEST(UnboundedChannel, DeliversInOrderAndEndsWithTheLastSender) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<int> got;
  korvex_test::spawn(ctx, drain(rx, got));
  UnboundedSender<int> tx2 = tx;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.send(i));
  tx.reset();
  ctx.poll();
  EXPECT_EQ(got.size(), 5u);  // still open: tx2 lives
  EXPECT_TRUE(tx2.send(5));
  tx2.reset();
  ctx.restart();
  ASSERT_TRUE(korvex_test::run_threads(ctx, 1, 2s));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(UnboundedChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_FALSE(tx.is_closed());
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(2));
}

TEST(UnboundedChannel, ManyProducersOnManyThreads) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<int> got;
  korvex_test::spawn(ctx, drain(rx, got));
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([s = tx, p] {
      for (int i = 0; i < 1000; ++i) s.send(p * 1000 + i);
    });
  // Each producer owns a copy, so the channel ends when the last thread's copy goes; keeping this
  // one would leave the drain waiting forever.
  tx.reset();
  std::thread runner([&] { EXPECT_TRUE(korvex_test::run_threads(ctx, 3)); });
  for (auto& t : producers) t.join();
  runner.join();
  ASSERT_EQ(got.size(), 4000u);
  // Each producer's values arrive in its own order.
  std::vector<int> next(4, 0);
  for (int v : got) {
    int p = v / 1000;
    EXPECT_EQ(v % 1000, next[p]++);
  }
}

// Only try_recv takes values here. A wait cancelled by the timer therefore has nothing in hand to
// drop, and the inner loop empties the queue whichever side won.
asio::awaitable<void> recv_with_timeouts(UnboundedReceiver<int>& rx, std::vector<int>& out, int expected) {
  while (static_cast<int>(out.size()) < expected) {
    co_await (rx.wait() || korvex_test::sleep_for(3us));
    while (auto v = rx.try_recv()) out.push_back(*v);
  }
}

TEST(UnboundedChannel, WaitLosingARaceLosesNoValue) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<int> got;
  constexpr int kValues = 3000;
  korvex_test::spawn(ctx, recv_with_timeouts(rx, got, kValues));
  std::thread producer([s = tx] {
    for (int i = 0; i < kValues; ++i) {
      s.send(i);
      // The pause outlasts the receiver's 3us timer, so the timer gets real chances to win against
      // an empty queue.
      if (i % 64 == 0) std::this_thread::sleep_for(20us);
    }
  });
  ASSERT_TRUE(korvex_test::run_threads(ctx, 3, 20s));
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace
