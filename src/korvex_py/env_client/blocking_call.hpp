// Blocking calls from Python into the environment clients: the timeout
// arguments, the process-wide runtime, and the wait that releases the
// interpreter lock, drives the call on the calling thread, wakes every 100 ms
// to run Python's signal handlers (so Ctrl-C interrupts a blocked call) and
// enforces the caller's deadline.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "korvex_base/async/runtime.hpp"
#include "korvex_base/async/wait_driver.hpp"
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
  // Sets it pending again (nothing, when empty).
  void restore();
  // The exception object itself (made from what was raised, if it was raised
  // bare, as C code may), its traceback attached; None when empty.
  nb::object exception();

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

// A context for one call on this thread: the one its previous call left
// idle, or a new one. A call hands an idle context back for the next.
std::unique_ptr<asio::io_context> take_call_context();
void return_call_context(std::unique_ptr<asio::io_context> io);

// Keeps the context of a call whose operation left work behind (it cannot
// happen while every wait of the transport ends with its awaiting
// coroutine); destroying it under that work would leave dangling handlers.
void keep_unfinished_context(std::unique_ptr<asio::io_context> io);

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

// Runs the operation (a callable returning `asio::awaitable<R>`) and blocks
// the calling thread, which must have released the interpreter lock, until it
// completes, a Python signal handler raises (when `check_signals`), or the
// deadline passes. The operation is driven on the calling thread itself: its
// continuations run here as the replies arrive (gRPC's threads only hand them
// over, or this thread polls the transport itself while it waits), so a
// reply wakes this thread directly instead of a runtime worker that would
// then have to wake it. An operation that has not completed by
// then is cancelled and driven to its end, so nothing it references is
// touched once this returns; the request it sent is abandoned, and
// `on_abandon` runs after it (the lock still released).
template <typename R, typename F>
RpcOutcome<R> run_rpc(F&& operation, const std::optional<Duration>& timeout,
                      const std::function<void()>& on_abandon = {}, bool check_signals = true) {
  using Outcome = RpcOutcome<R>;
  const auto deadline = detail::deadline_after(timeout);

  // A signal already pending or a deadline already past ends the call before
  // anything is sent.
  std::optional<Outcome> ended;
  auto check = [&]() -> bool {
    if (check_signals) {
      if (auto raised = detail::check_python_signals()) {
        ended.emplace(Outcome{typename Outcome::Interrupted{std::move(*raised)}});
        return true;
      }
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      ended.emplace(Outcome{typename Outcome::TimedOut{*timeout}});
      return true;
    }
    return false;
  };
  if (check()) {
    if (on_abandon) on_abandon();
    return std::move(*ended);
  }

  korvex_base::async::DrivingScope driving;
  std::unique_ptr<asio::io_context> io = detail::take_call_context();
  bool done = false;
  std::exception_ptr failure;
  std::optional<R> result;  // empty when the operation threw
  asio::cancellation_signal cancel;
  // The completion runs on this thread, inside one of the run calls below.
  asio::co_spawn(*io, detail::run_operation<R>(std::forward<F>(operation)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<R> value) {
                   failure = std::move(e);
                   if (!failure) result = std::move(value);
                   done = true;
                 }));

  // Runs handlers until the operation completes or `until` passes. While
  // the operation waits on a transport that lets this thread poll it, the
  // thread polls it itself, so the answer arrives here without another
  // thread waking this one.
  auto drive = [&](std::chrono::steady_clock::time_point until) {
    while (!done) {
      if (io->poll() > 0) continue;
      if (done || io->stopped()) return;
      if (auto driver = korvex_base::async::thread_driver(); driver && driver->drive_until(until)) {
        if (std::chrono::steady_clock::now() >= until) {
          io->poll();
          return;
        }
        continue;
      }
      if (io->run_one_until(until) == 0) return;
    }
  };
  // Runs the operation to its end, whatever that takes.
  auto drain = [&] {
    while (!done && io->run_one() > 0) {
    }
  };
  auto finish = [&]() -> Outcome {
    // What the operation scheduled after its completion (nothing, normally)
    // runs now; work still outstanding keeps the context alive.
    io->restart();
    io->poll();
    if (!io->stopped()) {
      detail::keep_unfinished_context(std::move(io));
    } else {
      detail::return_call_context(std::move(io));
    }
    if (!done || failure || !result) return Outcome{typename Outcome::Failed{failure}};
    return Outcome{typename Outcome::Completed{std::move(*result)}};
  };

  for (;;) {
    // Wake at the next check, or at the deadline when that comes first; a
    // reply ends the wait at once.
    auto wake = std::chrono::steady_clock::now() + detail::kSignalCheckPeriod;
    if (deadline && *deadline < wake) wake = *deadline;
    drive(wake);
    if (done || io->stopped()) return finish();
    if (check()) break;
  }

  // Abandon. Every wait of the transport is cancellable, so the operation
  // ends promptly once the cancellation reaches it.
  cancel.emit(asio::cancellation_type::terminal);
  drain();
  auto abandoned = finish();
  (void)abandoned;
  if (on_abandon) on_abandon();
  return std::move(*ended);
}

}  // namespace korvex_py
