// Blocking calls from Python into the environment clients' shared runtime:
// the timeout arguments, the process-wide runtime, and the wait that releases
// the interpreter lock, wakes every 100 ms to run Python's signal handlers
// (so Ctrl-C interrupts a blocked call) and enforces the caller's deadline.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "korvex_base/async/runtime.hpp"
#include "korvex_base/duration.hpp"

namespace korvex_py {

namespace nb = nanobind;

using korvex_base::Duration;

// None and exactly zero give no timeout; a negative, NaN, infinite or too
// large value raises ValueError "{name}, must be a non-negative finite float
// or None"; anything else is that many seconds, to the nearest nanosecond.
std::optional<Duration> optional_timeout(std::optional<double> seconds, std::string_view name);

// The deadline a request carries to the server, in whole milliseconds
// (saturating); 0 when there is none.
std::int64_t server_deadline_ms(const std::optional<Duration>& timeout);

// "{seconds}s" with exactly three decimals, as the timeout messages show it.
std::string timeout_seconds_text(Duration timeout);

// The process-wide runtime of every environment client, built by the first
// caller and never shut down. Raises RuntimeError "failed to build shared
// korvex client runtime: {cause}" when it cannot be built (the next call tries
// again).
korvex_base::async::Runtime& shared_runtime();

// A Python exception taken out of the interpreter so it can travel to where it
// is raised again. Create, restore and drop it with the interpreter lock held.
class CapturedPyError {
 public:
  CapturedPyError() = default;
  CapturedPyError(CapturedPyError&& o) noexcept;
  CapturedPyError& operator=(CapturedPyError&& o) noexcept;
  CapturedPyError(const CapturedPyError&) = delete;
  CapturedPyError& operator=(const CapturedPyError&) = delete;
  ~CapturedPyError();

  // Takes the pending exception.
  static CapturedPyError fetch();
  // Sets it pending again and throws it to nanobind.
  [[noreturn]] void raise();

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// How one blocking call ended. `Failed` is an operation that ended by
// throwing instead of returning its result (a broken invariant).
template <typename R>
struct RpcOutcome {
  struct Completed {
    R result;
  };
  struct Interrupted {
    CapturedPyError error;
  };
  struct TimedOut {
    Duration timeout;
  };
  struct Failed {
    std::exception_ptr failure;
  };
  std::variant<Completed, Interrupted, TimedOut, Failed> outcome;
};

namespace detail {

inline constexpr std::chrono::milliseconds kSignalCheckPeriod{100};

// Runs the interpreter's pending signal handlers with the lock briefly
// re-taken; the exception a handler raised, if any.
std::optional<CapturedPyError> check_python_signals();

// The instant `timeout` from now on the steady clock; none for no timeout or
// when the sum overflows the clock (treated as no deadline).
std::optional<std::chrono::steady_clock::time_point> deadline_after(const std::optional<Duration>& timeout);

// The text of an operation that ended by throwing.
std::string failure_text(const std::exception_ptr& failure);

template <typename R>
struct CallState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr failure;
  std::optional<R> result;  // empty when the operation threw
  // Lives here, not on the caller's stack: an emit posted to the strand may
  // run after the caller has returned.
  asio::cancellation_signal cancel;
};

}  // namespace detail

namespace detail {

// Holds the operation in the coroutine frame (never in a temporary lambda)
// and hands its result over as an optional, since a completion handler must
// be callable with a default value when the coroutine throws.
template <typename R, typename F>
asio::awaitable<std::optional<R>> run_operation(F operation) {
  co_return std::optional<R>(co_await operation());
}

}  // namespace detail

// Runs the operation (a callable returning `asio::awaitable<R>`) on the shared
// runtime and blocks the calling thread, which must have released the
// interpreter lock, until it completes, a Python signal handler raises (when
// `check_signals`), or the deadline passes. An operation that has not
// completed by then is cancelled and waited for, so nothing it references is
// touched once this returns; the request it sent is abandoned, and
// `on_abandon` runs after it (the lock still released).
template <typename R, typename F>
RpcOutcome<R> run_rpc(F&& operation, const std::optional<Duration>& timeout,
                      const std::function<void()>& on_abandon = {}, bool check_signals = true) {
  auto& runtime = shared_runtime();
  const auto deadline = detail::deadline_after(timeout);
  auto state = std::make_shared<detail::CallState<R>>();
  auto strand = asio::make_strand(runtime.executor());

  asio::co_spawn(
      strand, detail::run_operation<R>(std::forward<F>(operation)),
      asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e, std::optional<R> value) {
        std::lock_guard lock(state->mu);
        if (e) {
          state->failure = std::move(e);
        } else {
          state->result = std::move(value);
        }
        state->done = true;
        state->cv.notify_all();
      }));

  // Called with state->mu held and done set.
  auto finished = [&] {
    if (state->failure || !state->result) {
      return RpcOutcome<R>{typename RpcOutcome<R>::Failed{state->failure}};
    }
    return RpcOutcome<R>{typename RpcOutcome<R>::Completed{std::move(*state->result)}};
  };

  // The first check happens at once, so a call made with a signal already
  // pending or with a zero-length deadline ends before it waits; a reply
  // already there wins over both.
  std::optional<RpcOutcome<R>> ended;
  for (;;) {
    {
      std::unique_lock lock(state->mu);
      if (state->done) return finished();
    }
    if (check_signals) {
      if (auto raised = detail::check_python_signals()) {
        ended.emplace(RpcOutcome<R>{typename RpcOutcome<R>::Interrupted{std::move(*raised)}});
        break;
      }
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      ended.emplace(RpcOutcome<R>{typename RpcOutcome<R>::TimedOut{*timeout}});
      break;
    }
    // Wake at the next check, or at the deadline when that comes first.
    auto wake = std::chrono::steady_clock::now() + detail::kSignalCheckPeriod;
    if (deadline && *deadline < wake) wake = *deadline;
    std::unique_lock lock(state->mu);
    state->cv.wait_until(lock, wake, [&] { return state->done; });
  }

  // Abandon. Every wait of the transport is cancellable, so the operation
  // ends promptly once the cancellation reaches it on its strand.
  asio::post(strand, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
  {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->done; });
  }
  if (on_abandon) on_abandon();
  return std::move(*ended);
}

}  // namespace korvex_py
