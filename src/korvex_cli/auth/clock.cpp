/*
 * Implements Clock on steady_clock, which changes to the system time do not move, as one shared
 * instance with static lifetime.
 */
#include "korvex_cli/auth/clock.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace korvex_cli::auth {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(duration d) const override {
    // The timer lives in the coroutine frame, so it outlasts the wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

const Clock& system_clock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace korvex_cli::auth
