// The executor that runs handlers where they are handed over: a coroutine on
// it starts on the spawning thread and continues on the thread that completes
// its wait, and asio's timers still work through it.
#include "korvex_grpc/server/internal/completer_executor.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "korvex_base/async/oneshot.hpp"

namespace korvex_grpc::server::internal {
namespace {

using namespace std::chrono_literals;

TEST(CompleterExecutorTest, CoroutineStartsOnSpawnerAndContinuesOnCompleter) {
  asio::io_context context;
  auto [tx, rx] = korvex_base::async::make_oneshot<int>();
  std::thread::id started;
  std::thread::id resumed;
  std::optional<int> received;
  bool finished = false;
  asio::co_spawn(
      CompleterExecutor(context),
      [&]() -> asio::awaitable<void> {
        started = std::this_thread::get_id();
        received = co_await rx.receive();
        resumed = std::this_thread::get_id();
      },
      [&](std::exception_ptr) { finished = true; });
  EXPECT_EQ(started, std::this_thread::get_id());
  EXPECT_FALSE(finished);

  std::thread::id sender;
  std::thread t([&, tx = std::move(tx)]() mutable {
    sender = std::this_thread::get_id();
    (void)tx.send(7);
    // The coroutine ran to its end inside send().
    EXPECT_TRUE(finished);
  });
  t.join();
  EXPECT_EQ(resumed, sender);
  EXPECT_EQ(received, 7);
  EXPECT_EQ(context.run(), 0u);  // nothing was ever queued on the context
}

TEST(CompleterExecutorTest, TimerCompletesOnTheContextThread) {
  asio::io_context context;
  std::promise<std::thread::id> woke;
  asio::co_spawn(
      CompleterExecutor(context),
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
        woke.set_value(std::this_thread::get_id());
      },
      [](std::exception_ptr e) { EXPECT_FALSE(e); });
  std::thread runner([&] { context.run(); });
  const auto runner_id = runner.get_id();
  auto woke_on = woke.get_future().get();
  runner.join();
  EXPECT_EQ(woke_on, runner_id);
}

}  // namespace
}  // namespace korvex_grpc::server::internal
