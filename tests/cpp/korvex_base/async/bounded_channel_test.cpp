/*
 * Follows values through a channel with room for one, stepping the context with poll() so that a
 * test can look at the state between steps. The sending coroutine owns its sender and counts the
 * sends that succeeded, which shows how far it got before it had to wait.
 */
#include "korvex_base/async/bounded_channel.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "korvex_base/async/run_util.hpp"

using korvex_base::async::bounded_channel;
using korvex_base::async::BoundedReceiver;
using korvex_base::async::BoundedSender;

namespace {

asio::awaitable<void> send_all(BoundedSender<int> tx, std::vector<int> values, int& sent) {
  for (int v : values) {
    // A refused send ends the coroutine, which also drops tx.
    if (!co_await tx.send(v)) co_return;
    ++sent;
  }
}

asio::awaitable<void> receive_one(BoundedReceiver<int>& rx, std::optional<int>& got) { got = co_await rx.recv(); }

TEST(BoundedChannel, TheSenderWaitsWhileTheQueueIsFull) {
  asio::io_context ctx;
  auto [tx, rx] = bounded_channel<int>(1);
  int sent = 0;
  korvex_test::spawn(ctx, send_all(std::move(tx), {1, 2, 3}, sent));
  ctx.poll();
  EXPECT_EQ(sent, 1);
  std::optional<int> got;
  korvex_test::spawn(ctx, receive_one(rx, got));
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(got, 1);
  // Taking 1 made room for the parked send of 2; the send of 3 now waits.
  EXPECT_EQ(sent, 2);
  // The last value, then none once the sender is gone.
  for (int expected : {2, 3}) {
    korvex_test::spawn(ctx, receive_one(rx, got));
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(got, expected);
  }
  korvex_test::spawn(ctx, receive_one(rx, got));
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(got, std::nullopt);
}

TEST(BoundedChannel, SendsFailOnceTheReceiverIsClosed) {
  asio::io_context ctx;
  auto [tx, rx] = bounded_channel<int>(1);
  int sent = 0;
  korvex_test::spawn(ctx, send_all(std::move(tx), {1, 2}, sent));
  ctx.poll();
  EXPECT_EQ(sent, 1);
  rx.close();  // the waiting second send fails
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(sent, 1);
  // The context stops only when no work is left, so the refused sender has really finished.
  EXPECT_TRUE(ctx.stopped());
}

}  // namespace
