#include "korvex_base/async/idle_turn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace korvex_base::async {
namespace {

// Polls the context as a drive loop does: the waiting tasks get their turn
// only once a poll finds nothing else ready.
void drive(asio::io_context& io, IdleTurns& turns) {
  for (;;) {
    if (io.poll() > 0) continue;
    if (!turns.waiting()) return;
    turns.release();
  }
}

TEST(IdleTurns, AWaitingTaskResumesOnlyAfterEverythingReadyAndWhatThatStarts) {
  asio::io_context io;
  IdleTurns turns;
  std::vector<std::string> order;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        order.push_back("waits");
        co_await after_ready_work();
        order.push_back("resumed");
      },
      asio::detached);
  // Ready work queued after the task began waiting, and work that work
  // starts in turn, all go first.
  asio::post(io, [&] {
    order.push_back("reply 1");
    asio::post(io, [&] { order.push_back("reply 1 handled"); });
  });
  asio::post(io, [&] { order.push_back("reply 2"); });
  drive(io, turns);
  EXPECT_EQ(order, (std::vector<std::string>{"waits", "reply 1", "reply 2", "reply 1 handled", "resumed"}));
}

TEST(IdleTurns, WithoutAScopeTheWaitOnlyYieldsToWorkAlreadyQueued) {
  asio::io_context io;
  std::vector<std::string> order;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::post(io, [&] {
          order.push_back("queued");
          asio::post(io, [&] { order.push_back("queued later"); });
        });
        co_await after_ready_work();
        order.push_back("resumed");
      },
      asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"queued", "resumed", "queued later"}));
}

TEST(IdleTurns, ClosingTheScopeReleasesTheWaitingAndLaterWaitsOnlyYield) {
  asio::io_context io;
  std::vector<std::string> order;
  {
    IdleTurns turns;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await after_ready_work();
          order.push_back("first resumed");
          co_await after_ready_work();
          order.push_back("second resumed");
        },
        asio::detached);
    io.poll();
    EXPECT_TRUE(turns.waiting());
    turns.close();
    EXPECT_FALSE(turns.waiting());
    EXPECT_EQ(IdleTurns::here(), nullptr);
  }
  // No scope on this thread any more: the second wait does not park.
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"first resumed", "second resumed"}));
}

TEST(IdleTurns, ATaskDestroyedWhileWaitingIsWithdrawn) {
  IdleTurns turns;
  {
    asio::io_context io;
    asio::co_spawn(
        io, []() -> asio::awaitable<void> { co_await after_ready_work(); }, asio::detached);
    io.poll();
    EXPECT_TRUE(turns.waiting());
  }
  // The context went with the task's frame; nothing is left to resume.
  EXPECT_FALSE(turns.waiting());
}

}  // namespace
}  // namespace korvex_base::async
