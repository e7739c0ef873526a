// Blocking a Python caller's thread (interpreter lock released, never a
// runtime thread) on one operation it runs itself, with Python's signal
// handlers given their turn every 100 ms (local runs).
#pragma once

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "korvex_base/async/cancellation_token.hpp"
#include "korvex_base/async/idle_turn.hpp"
#include "korvex_base/async/poll_policy.hpp"
#include "korvex_base/async/wait_driver.hpp"
#include "korvex_base/async/waking_executor.hpp"
#include "korvex_py/env_client/blocking_call.hpp"
#include "korvex_py/model/caller_run.hpp"

namespace korvex_py {

namespace detail {

// The longest a run's thread polls a stream before it looks at its own queue.
inline constexpr std::chrono::milliseconds kDriveSlice{5};

// WARN: an interrupted local run still going `waited` after the interrupt.
void log_run_left_running(std::chrono::steady_clock::duration waited);

}  // namespace detail

template <typename T>
struct PolledRun {
  struct Completed {
    T result;
  };
  struct Interrupted {
    CapturedPyError error;
    // Why the run stopped, as its log lines name it, when the model's own
    // callable exited (SystemExit); empty for a signal, Ctrl-C among them.
    std::string exit_reason;
  };
  struct Failed {
    std::exception_ptr failure;
  };
  std::variant<Completed, Interrupted, Failed> outcome;
  // The first Exception a model call running on the calling thread raised;
  // dropped with the interpreter lock held.
  std::optional<ModelCallFailure> model_failure;
  // What the model's close raised on the calling thread, if it ran there.
  std::optional<ModelCallFailure> close_failure;
};

// Runs `op` to its end on the calling thread, which becomes the run's only
// executor: the run's tasks hand their work to one another without waking
// another thread, the model's calls run here too (CallerRun), and what other
// threads deliver (replies) wakes this one directly. Every 100 ms the
// pending signal handlers run; when one raises (or raises inside a model
// call running here), `cancel` is cancelled and the run is driven to its end
// without further checks and without another model call but the close, its
// result dropped; a run still going
// `after_interrupt` later is left to finish in the background (logged), so
// the interrupt is never lost to a run that cannot end. Work the run left
// behind (a call it abandoned, and what follows once that call returns: the
// model's close) goes on to its end on `leftovers`, which then drops the
// context.
template <typename T>
PolledRun<T> run_here_polling_signals(asio::awaitable<T> op, const korvex_base::async::CancellationToken& cancel,
                                      asio::any_io_executor leftovers,
                                      std::chrono::steady_clock::duration after_interrupt,
                                      PredictDeadline* deadline = nullptr) {
  using Outcome = PolledRun<T>;
  using Clock = std::chrono::steady_clock;
  // Shared with the run's completion, which runs on whichever thread drives
  // the context last (the background one, for a run left behind).
  struct Ending {
    bool done = false;
    std::exception_ptr failure;
    std::optional<T> result;
  };
  // The context and the wake its executor pokes live and go together (the
  // executor holds the wake by pointer); whoever runs the context last holds
  // both.
  struct Context {
    korvex_base::async::DriveWake wake;
    asio::io_context io{1};
  };
  auto context = std::make_shared<Context>();
  std::shared_ptr<asio::io_context> io(context, &context->io);
  auto guard = asio::make_work_guard(*io);
  auto ending = std::make_shared<Ending>();
  auto hold = [](asio::awaitable<T> o) -> asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(o));
  };
  // Work other threads hand the run (a model call's answer) wakes this
  // thread also while it sleeps inside the stream's wait.
  korvex_base::async::DriveWake* wake = &context->wake;
  const korvex_base::async::WakingExecutor executor(io->get_executor(), wake);
  asio::co_spawn(executor, hold(std::move(op)), [ending](std::exception_ptr e, std::optional<T> value) {
    ending->failure = std::move(e);
    if (!ending->failure) ending->result = std::move(value);
    ending->done = true;
  });
  const bool& done = ending->done;
  // While the run waits for the environment's replies, this thread polls
  // the stream itself, so a reply needs no other thread to wake it; in short
  // slices, so the run's own timers stay on time.
  korvex_base::async::DrivingScope driving;
  // The model's calls run on this thread too: a predict is work the run would
  // only wait for.
  CallerRun caller(cancel, deadline);
  // A task may wait until nothing else is ready here (the run does before it
  // calls the model): replies already received are taken in first.
  korvex_base::async::IdleTurns turns;
  // What another thread hands the run (a model call's answer from the
  // blocking pool, replies the stream's pump read) usually follows the run's
  // last piece of work closely: the thread polls its own queue for a short
  // budget before it sleeps, so that answer needs no wake-up.
  using Policy = korvex_base::async::PollPolicy;
  const bool may_poll = Policy::enough_cpus() && !Policy::off(Policy::Kind::run);
  auto last_work = Clock::now();
  auto poll_briefly = [&](Clock::time_point now, Clock::time_point until) {
    if (!may_poll || !Policy::follows_closely(now - last_work)) return false;
    return Policy::poll_queue(
        std::min(until, now + Policy::kBudget), [&] { return io->poll_one() > 0; }, [&] { return done; });
  };
  auto drive = [&](Clock::time_point until) {
    while (!done) {
      if (io->poll() > 0) {
        last_work = Clock::now();
        continue;
      }
      if (done) return;
      if (turns.waiting()) {
        if (auto driver = korvex_base::async::thread_driver()) driver->poll_ready();
        if (io->poll() == 0) turns.release();
        last_work = Clock::now();
        continue;
      }
      const auto now = Clock::now();
      if (now >= until) return;
      if (auto driver = korvex_base::async::thread_driver()) {
        // Work handed in before the wake is set is found by this poll;
        // work handed in after it wakes the driver.
        wake->enter(driver);
        const bool handed = io->poll() > 0;
        const bool drove = !handed && !done && driver->drive_until(std::min(until, now + detail::kDriveSlice));
        wake->leave();
        if (handed || drove) {
          last_work = Clock::now();
          continue;
        }
      }
      if (poll_briefly(now, until)) {
        last_work = Clock::now();
        continue;
      }
      if (io->run_one_until(until) == 0) return;
      last_work = Clock::now();
    }
  };
  std::optional<CapturedPyError> raised;
  bool raised_in_call = false;
  Clock::time_point give_up{};
  while (!done) {
    drive(Clock::now() + detail::kSignalCheckPeriod);
    if (!raised) {
      if (auto r = caller.take_interrupt()) {
        raised = std::move(r);
        raised_in_call = true;
        give_up = Clock::now() + after_interrupt;
        cancel.cancel();
      }
    }
    if (done) break;
    if (raised) {
      if (Clock::now() < give_up) continue;
      detail::log_run_left_running(after_interrupt);
      break;
    }
    if (auto r = detail::check_python_signals()) {
      raised = std::move(r);
      give_up = Clock::now() + after_interrupt;
      // A model call already due (a predict the run had started) must not
      // reach the model any more.
      caller.note_interrupted();
      cancel.cancel();
    }
  }
  // What is left of the run may go on on another thread: nothing may wait
  // for this thread's turns any more.
  turns.close();
  guard.reset();
  io->restart();
  io->poll();
  if (!raised) {
    raised = caller.take_interrupt();
    raised_in_call = raised.has_value();
  }
  if (!io->stopped()) {
    io->restart();
    asio::post(leftovers, [io = std::move(io)] { io->run(); });
  }
  std::optional<ModelCallFailure> model_failure = caller.take_failure();
  std::optional<ModelCallFailure> close_failure = caller.take_close_failure();
  if (raised) {
    return Outcome{typename Outcome::Interrupted{std::move(*raised), raised_in_call ? caller.exit_reason() : ""},
                   std::move(model_failure), std::move(close_failure)};
  }
  if (ending->failure || !ending->result) {
    return Outcome{typename Outcome::Failed{ending->failure}, std::move(model_failure), std::move(close_failure)};
  }
  return Outcome{typename Outcome::Completed{std::move(*ending->result)}, std::move(model_failure),
                 std::move(close_failure)};
}

}  // namespace korvex_py
