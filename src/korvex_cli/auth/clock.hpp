// The monotonic time and the sleeps of device-code polling, behind an
// interface so tests can run a fifteen-minute sign-in in no time.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

namespace korvex_cli::auth {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual asio::awaitable<void> sleep(duration d) const = 0;
};

// The steady clock, sleeping on a timer of the awaiting coroutine's executor.
const Clock& system_clock();

}  // namespace korvex_cli::auth
