// An executor that runs every handler at once on the thread that hands it
// over, so a coroutine on it continues on whichever thread completes its wait:
// a lane task goes on with its reply on the lane thread that answered it, with
// no hop to a runtime worker and back.
//
// Only for coroutines whose work never blocks and whose shared state is
// guarded by its own locks: nothing serialises them but the order of their
// own waits, and every primitive they wait on must complete its waiters with
// no lock held (korvex_base's async primitives do).
#pragma once

#include <utility>

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

namespace korvex_grpc::server::internal {

class CompleterExecutor {
 public:
  // `context` is what asio reports as the executor's context (the runtime's):
  // nothing is ever queued on it.
  explicit CompleterExecutor(asio::execution_context& context) noexcept : context_(&context) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }

  // asio asks every executor it posts to for a non-blocking form; running in
  // place is the point of this one, and the primitives it is used with never
  // complete a waiter while holding a lock, so it answers with itself.
  CompleterExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <typename F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }

  friend bool operator==(const CompleterExecutor& a, const CompleterExecutor& b) noexcept {
    return a.context_ == b.context_;
  }
  friend bool operator!=(const CompleterExecutor& a, const CompleterExecutor& b) noexcept { return !(a == b); }

 private:
  asio::execution_context* context_;
};

}  // namespace korvex_grpc::server::internal
