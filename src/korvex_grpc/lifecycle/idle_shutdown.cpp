#include "korvex_grpc/lifecycle/idle_shutdown.hpp"

#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace korvex_grpc::lifecycle {

namespace {

constexpr const char* kIdleReason = "idle timeout";

using korvex_base::async::UnboundedReceiver;

asio::awaitable<void> idle_watchdog(UnboundedReceiver<IdleActivity> rx, korvex_base::Duration idle_timeout,
                                    ShutdownTrigger trigger) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t active = 0;
  for (;;) {
    if (active == 0) {
      // A period too long for the clock is no period at all.
      if (auto deadline = korvex_base::deadline_after(idle_timeout)) {
        timer.expires_at(*deadline);
        auto woke = co_await (rx.wait() || timer.async_wait(asio::use_awaitable));
        if (woke.index() == 1) {
          trigger.trigger(kIdleReason);
          co_return;
        }
      } else {
        co_await rx.wait();
      }
    } else {
      co_await rx.wait();
    }
    auto message = rx.try_recv();
    if (!message) {
      // Every sender is gone: the server that fed us has stopped.
      trigger.trigger(kIdleReason);
      co_return;
    }
    do {
      if (*message == IdleActivity::Started) {
        if (active != std::numeric_limits<std::uint64_t>::max()) ++active;
      } else if (active > 0) {
        --active;
      }
    } while ((message = rx.try_recv()));
  }
}

}  // namespace

void report_activity(const std::optional<ActivitySender>& sender, IdleActivity activity) {
  if (sender) sender->send(activity);
}

std::optional<ActivitySender> start_idle_shutdown(const asio::any_io_executor& executor,
                                                  std::optional<korvex_base::Duration> idle_timeout,
                                                  ShutdownTrigger trigger) {
  if (!idle_timeout) return std::nullopt;
  auto [tx, rx] = korvex_base::async::unbounded_channel<IdleActivity>();
  // On its own strand: the race of its timer and its channel must not run on
  // two threads at once.
  asio::co_spawn(asio::make_strand(executor), idle_watchdog(std::move(rx), *idle_timeout, std::move(trigger)), asio::detached);
  return std::move(tx);
}

}  // namespace korvex_grpc::lifecycle
