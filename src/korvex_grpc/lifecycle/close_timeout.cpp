/*
 * Puts time limits on two shutdown steps. For the hook, run_close delivers the outcome into a
 * oneshot slot while wait_until races that slot against a timer, and the slot is read only if it
 * won. For the gRPC server, the grace becomes an absolute system-clock deadline.
 */
#include "korvex_grpc/lifecycle/close_timeout.hpp"

#include <chrono>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <grpcpp/server.h>

#include "korvex_base/async/oneshot.hpp"

namespace korvex_grpc::lifecycle {

namespace {

using Outcome = tl::expected<void, std::string>;

// Takes the hook and the sender by value, so the task owns both and can outlive a waiter that
// timed out.
asio::awaitable<void> run_close(asio::awaitable<Outcome> close, korvex_base::async::OneshotSender<Outcome> tx) {
  Outcome outcome;
  try {
    outcome = co_await std::move(close);
  } catch (const std::exception& e) {
    // The task is detached, so an exception has no caller to reach and is delivered as an ordinary
    // error.
    outcome = tl::unexpected(std::string(e.what()));
  }
  (void)tx.send(std::move(outcome));
}

// True when the slot is ready before the deadline. Runs on a strand: asio's
// awaitable operators must not run on two threads at once.
asio::awaitable<bool> wait_until(korvex_base::async::OneshotReceiver<Outcome>& rx,
                                 std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Index 0 is the slot and 1 the timer; whichever finishes first cancels the other.
  auto first = co_await (rx.wait() || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

}  // namespace

asio::awaitable<Outcome> await_close_with_timeout(std::optional<korvex_base::Duration> timeout,
                                                  asio::awaitable<Outcome> close, LateCloseText late) {
  if (!timeout) co_return co_await std::move(close);
  auto deadline = korvex_base::deadline_after(*timeout);
  // No deadline means the limit exceeds the clock's range, so the hook is awaited as if unlimited.
  if (!deadline) co_return co_await std::move(close);

  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = korvex_base::async::make_oneshot<Outcome>();
  // Its own task, so a late hook can be left behind instead of waited for.
  asio::co_spawn(executor, run_close(std::move(close), std::move(tx)), asio::detached);
  // Passing rx by reference works because this frame stays suspended here until wait_until
  // returns.
  bool in_time = co_await asio::co_spawn(asio::make_strand(executor), wait_until(rx, *deadline), asio::use_awaitable);
  if (!in_time) {
    std::string text = fmt::format("close timed out after {}ms", timeout->as_millis());
    co_return tl::unexpected(late ? late(std::move(text)) : std::move(text));
  }
  auto outcome = rx.try_receive();
  if (!outcome) co_return tl::unexpected(std::string("close hook ended without an outcome"));
  co_return std::move(*outcome);
}

void shutdown_with_grace(grpc::Server& server, std::optional<korvex_base::Duration> grace) {
  if (!grace) {
    server.Shutdown();
    return;
  }
  auto span = grace->to_chrono();
  auto now = std::chrono::system_clock::now();
  // Compares with the room left on the clock, because now + span could itself overflow.
  if (span >= std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::time_point::max() - now)) {
    server.Shutdown();
    return;
  }
  server.Shutdown(now + std::chrono::duration_cast<std::chrono::system_clock::duration>(span));
}

}  // namespace korvex_grpc::lifecycle
