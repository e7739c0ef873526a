// The one-way shutdown switch a server shares with its watchdog, its signal
// handling and its handlers: whoever fires first supplies the reason, and
// every waiter on the trigger wakes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "korvex_base/async/cancellation_token.hpp"

namespace korvex_grpc::lifecycle {

class ShutdownTrigger {
 public:
  // Armed: no reason, not fired. Copies share all state.
  ShutdownTrigger();

  // True when this call fired the trigger; false (the reason discarded) when
  // it had fired already. The reason is stored before anyone can see the
  // trigger fired, so a reader that sees it fired always finds the reason.
  bool trigger(std::string reason) const;

  bool is_fired() const;
  // The first reason, once fired.
  std::optional<std::string> reason() const;

  // Completes once fired (at once if it already has); each awaitable holds its
  // own reference to the shared state, so it can be handed to a server as
  // its shutdown signal and outlive this handle.
  asio::awaitable<void> cancelled() const { return token_.cancelled(); }
  asio::awaitable<void> cancelled_owned() const { return token_.cancelled(); }

  // The token cancelled when the trigger fires, for child tokens and
  // callback-style waits.
  const korvex_base::async::CancellationToken& token() const { return token_; }

 private:
  struct State {
    std::mutex mu;
    std::optional<std::string> reason;  // guarded by mu
    std::atomic<bool> fired{false};
  };
  std::shared_ptr<State> state_;
  korvex_base::async::CancellationToken token_;
};

}  // namespace korvex_grpc::lifecycle
