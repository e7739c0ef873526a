// A command run's Ctrl-C. The thread that watches for the signal raises it;
// the run's sleeps end at once and its HTTP requests are abandoned, so the
// run winds down within a fraction of a second and reports the interruption
// instead of an error.
#pragma once

#include <asio/awaitable.hpp>

#include "korvex_base/async/cancellation_token.hpp"

namespace korvex_cli {

class Interrupt {
 public:
  // Idempotent; safe from any thread.
  void raise() const { token_.cancel(); }
  bool raised() const { return token_.is_cancelled(); }
  // Completes once raised (at once when it already is).
  asio::awaitable<void> raised_wait() const { return token_.cancelled(); }

 private:
  korvex_base::async::CancellationToken token_;
};

// The exit status of an interrupted run: 128 + SIGINT, as shells report it.
inline constexpr int kInterruptedStatus = 130;

}  // namespace korvex_cli
