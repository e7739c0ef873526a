// An executor that runs a handler at once on the thread that hands it over,
// as CompleterExecutor does, except when that thread is already inside a
// handler of this kind: the new one then runs right after the outer one
// returns, on the same thread. A task woken by another task's release (a
// lock handed on, a route gate opened) so never runs nested inside the
// releasing task, which would hold back everything that task still has to
// do (queueing its reply) until the woken task, and whatever it wakes in
// turn, is done; the woken task starts as soon as the releaser's handler
// returns, with no hop to another thread.
//
// Same rules as CompleterExecutor: only for coroutines whose work never
// blocks and whose shared state is guarded by its own locks.
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

namespace korvex_grpc::server::internal {

class TrampolineExecutor {
 public:
  // `context` is what asio reports as the executor's context (the runtime's):
  // nothing is ever queued on it.
  explicit TrampolineExecutor(asio::execution_context& context) noexcept : context_(&context) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }

  // asio asks every executor it posts to for a non-blocking form; a handler
  // handed over from inside another runs only once that one has returned,
  // and an outermost one runs in place, which is the point of this executor.
  TrampolineExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <typename F>
  void execute(F&& f) const {
    Turns& turns = this_thread_turns();
    if (turns.running) {
      turns.later.push_back(std::make_unique<Queued<std::decay_t<F>>>(std::forward<F>(f)));
      return;
    }
    turns.running = true;
    std::exception_ptr failure;
    try {
      std::forward<F>(f)();
    } catch (...) {
      failure = std::current_exception();
    }
    // Handlers queued meanwhile, and those they queue in turn, in order.
    while (!turns.later.empty()) {
      auto next = std::move(turns.later.front());
      turns.later.pop_front();
      try {
        next->run();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    turns.running = false;
    if (failure) std::rethrow_exception(failure);
  }

  friend bool operator==(const TrampolineExecutor& a, const TrampolineExecutor& b) noexcept {
    return a.context_ == b.context_;
  }
  friend bool operator!=(const TrampolineExecutor& a, const TrampolineExecutor& b) noexcept { return !(a == b); }

 private:
  struct Pending {
    virtual ~Pending() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Queued final : Pending {
    explicit Queued(F&& fn) : f(std::move(fn)) {}
    explicit Queued(const F& fn) : f(fn) {}
    void run() override { std::move(f)(); }
    F f;
  };
  // The handlers of this thread: whether one is running, and those waiting
  // for it to return.
  struct Turns {
    bool running = false;
    std::deque<std::unique_ptr<Pending>> later;
  };
  static Turns& this_thread_turns() {
    thread_local Turns turns;
    return turns;
  }

  asio::execution_context* context_;
};

}  // namespace korvex_grpc::server::internal
