// Blocking a Python caller's thread (interpreter lock released, never a
// runtime thread) on one operation run on the shared model runtime, with
// Python's signal handlers given their turn every 100 ms (local runs).
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "korvex_base/async/cancellation_token.hpp"
#include "korvex_base/async/runtime.hpp"
#include "korvex_py/env_client/blocking_call.hpp"

namespace korvex_py {

namespace detail {

// One operation spawned on a strand of the runtime, and its outcome. Shared
// with the completion, which may still be finishing on a runtime thread when
// the waiting thread has gone.
template <typename T>
class Spawned {
 public:
  Spawned(korvex_base::async::Runtime& runtime, asio::awaitable<T> op)
      : state_(std::make_shared<State>(asio::make_strand(runtime.executor()))) {
    asio::co_spawn(state_->strand, hold(std::move(op)), [state = state_](std::exception_ptr e, std::optional<T> value) {
      std::lock_guard lock(state->mu);
      state->failure = std::move(e);
      if (!state->failure) state->result = std::move(value);
      state->done = true;
      state->cv.notify_all();
    });
  }

  // Whether it completed by then.
  template <typename Clock, typename Duration>
  bool wait_until(std::chrono::time_point<Clock, Duration> until) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_until(lock, until, [&] { return state_->done; });
  }
  void wait() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->done; });
  }

  // After a completed wait: the exception it ended with, or its result.
  std::exception_ptr failure() const { return state_->failure; }
  T take() { return std::move(*state_->result); }

 private:
  struct State {
    explicit State(asio::strand<korvex_base::async::Runtime::Executor> s) : strand(std::move(s)) {}
    asio::strand<korvex_base::async::Runtime::Executor> strand;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr failure;
    std::optional<T> result;
  };

  static asio::awaitable<std::optional<T>> hold(asio::awaitable<T> op) {
    co_return std::optional<T>(co_await std::move(op));
  }

  std::shared_ptr<State> state_;
};

}  // namespace detail

template <typename T>
struct PolledRun {
  struct Completed {
    T result;
  };
  struct Interrupted {
    CapturedPyError error;
  };
  struct Failed {
    std::exception_ptr failure;
  };
  std::variant<Completed, Interrupted, Failed> outcome;
};

// Runs `op` to its end. Every 100 ms the pending signal handlers run; when
// one raises, `cancel` is cancelled and the run is waited for to its end
// without further checks, its result dropped.
template <typename T>
PolledRun<T> run_polling_signals(korvex_base::async::Runtime& runtime, asio::awaitable<T> op,
                                 const korvex_base::async::CancellationToken& cancel) {
  using Outcome = PolledRun<T>;
  detail::Spawned<T> run(runtime, std::move(op));
  while (!run.wait_until(std::chrono::steady_clock::now() + detail::kSignalCheckPeriod)) {
    if (auto raised = detail::check_python_signals()) {
      cancel.cancel();
      run.wait();
      return Outcome{typename Outcome::Interrupted{std::move(*raised)}};
    }
  }
  if (auto failure = run.failure()) return Outcome{typename Outcome::Failed{failure}};
  return Outcome{typename Outcome::Completed{run.take()}};
}

}  // namespace korvex_py
