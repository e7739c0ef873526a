// A cancellation token that any number of tasks can await at once: cancelling
// it wakes every waiter, and a wait that starts afterwards completes at once.
// Copies share one state; child tokens are cancelled with their parent but can
// also be cancelled alone.
//
// Waits complete on the awaiting coroutine's executor and can be withdrawn
// through asio per-operation cancellation, so they can be raced with asio's
// awaitable operators (`a || b`); as with asio's own operations, a coroutine
// that races them on a multi-threaded executor must run on a strand.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "korvex_base/async/detail/parked.hpp"

namespace korvex_base::async {

class CancellationToken {
 public:
  CancellationToken();

  // A token cancelled when this one is (at once if it already is); cancelling
  // the child leaves this one alone.
  CancellationToken child() const;

  // Idempotent; only the first call wakes anyone.
  void cancel() const;
  bool is_cancelled() const;

  // Completion signature void(error_code): success once cancelled,
  // operation_aborted when the wait itself is cancelled through its
  // cancellation slot.
  template <typename Token = asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) const {
    return detail::async_wait_on(state_, [](State& s) { return s.cancelled.load(std::memory_order_acquire); },
                                 std::forward<Token>(token));
  }

  // Completes once the token is cancelled. The awaitable holds its own
  // reference to the shared state, so it may outlive this handle.
  asio::awaitable<void> cancelled() const;

  bool same_as(const CancellationToken& o) const { return state_ == o.state_; }

 private:
  struct State : detail::WaitState {
    std::atomic<bool> cancelled{false};
    std::vector<std::weak_ptr<State>> children;  // guarded by mu
  };

  explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static void cancel_state(const std::shared_ptr<State>& s);
  static asio::awaitable<void> wait(std::shared_ptr<State> s);

  std::shared_ptr<State> state_;
};

}  // namespace korvex_base::async
