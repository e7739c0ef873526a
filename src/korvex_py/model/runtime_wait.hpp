// Blocking a Python caller's thread (interpreter lock released, never a
// runtime thread) on one operation run on the shared model runtime: with
// Python's signal handlers given their turn every 100 ms (local runs), or
// under a time limit past which the operation is abandoned (the model
// client).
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
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "korvex_base/async/cancellation_token.hpp"
#include "korvex_base/async/runtime.hpp"
#include "korvex_base/duration.hpp"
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
    asio::co_spawn(state_->strand, hold(std::move(op)),
                   asio::bind_cancellation_slot(state_->cancel.slot(), [state = state_](std::exception_ptr e,
                                                                                       std::optional<T> value) {
                     std::lock_guard lock(state->mu);
                     state->failure = std::move(e);
                     if (!state->failure) state->result = std::move(value);
                     state->done = true;
                     state->cv.notify_all();
                   }));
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

  // Asks it to stop at its next wait; it is not waited for.
  void abandon() {
    asio::post(state_->strand, [state = state_] { state->cancel.emit(asio::cancellation_type::terminal); });
  }

  // After a completed wait: the exception it ended with, or its result.
  std::exception_ptr failure() const { return state_->failure; }
  T take() { return std::move(*state_->result); }

 private:
  struct State {
    explicit State(asio::strand<korvex_base::async::Runtime::Executor> s) : strand(std::move(s)) {}
    asio::strand<korvex_base::async::Runtime::Executor> strand;
    asio::cancellation_signal cancel;  // emitted on the strand only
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

// The operation's result; none when `timeout` passed first (a deadline the
// clock cannot hold is no deadline), and the operation is then abandoned:
// whatever it references must be its own, since it may run on. An operation
// that ends by throwing has its exception rethrown.
template <typename T>
std::optional<T> block_on_with_timeout(korvex_base::async::Runtime& runtime,
                                       const std::optional<korvex_base::Duration>& timeout, asio::awaitable<T> op) {
  const auto deadline = detail::deadline_after(timeout);
  detail::Spawned<T> run(runtime, std::move(op));
  if (deadline) {
    if (!run.wait_until(*deadline)) {
      run.abandon();
      return std::nullopt;
    }
  } else {
    run.wait();
  }
  if (auto failure = run.failure()) std::rethrow_exception(failure);
  return run.take();
}

}  // namespace korvex_py
