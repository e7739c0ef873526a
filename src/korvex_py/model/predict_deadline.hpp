// The predict time limit of a local run whose model runs on the calling
// thread. The run's own timer cannot fire while the policy holds that thread,
// so a watchdog thread interrupts a policy still running at the limit by
// raising TimeoutError inside it: on the main thread through a signal
// handler installed for the run (which also ends a wait on a lock, an event
// or a sleep), on any other thread as an asynchronous exception (which
// reaches running Python code only). A policy blocked in native code that
// never returns to Python cannot be reached. The signal is borrowed only
// where the program left it alone, and given back with no delivery of it
// left for the program. A program that installs its own handler for it
// during the run (a library set up on first use) takes it back: from then on
// the deadline comes as the asynchronous exception, and the program's
// handler stays when the run ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include <nanobind/nanobind.h>
#include <pthread.h>
#include <signal.h>

#include "korvex_base/duration.hpp"
#include "korvex_py/env_client/blocking_call.hpp"

namespace korvex_py {

namespace nb = nanobind;

class PredictDeadline {
 public:
  // For the calling thread, which holds the interpreter lock. On the main
  // thread, the deadline's signal gets its handler until `finish`, unless
  // the program handles or ignores that signal itself or blocks it there.
  explicit PredictDeadline(korvex_base::Duration limit);
  // Interpreter lock held: `finish`, where the run did not; an exception a
  // signal handler raises there is reported as unraisable.
  ~PredictDeadline();
  PredictDeadline(const PredictDeadline&) = delete;
  PredictDeadline& operator=(const PredictDeadline&) = delete;

  // Interpreter lock held, on the calling thread, once the run has ended:
  // stops the watchdog and gives the signal back as the run found it, where
  // our handler is still the one installed (one the program set since is
  // left as it is). A delivery of the signal still pending is consumed
  // first, and so is the note Python keeps of one whose handler has not run
  // yet (run against the default, it would print "Signal N ignored due to
  // race condition"): the signal handlers due run here. The exception one of
  // them raised (a Ctrl-C that came as the run ended), if any.
  std::optional<CapturedPyError> finish();

  // A predict call starts, and ends, on the calling thread; it ends with
  // the interpreter lock held.
  void begin();
  void end();

  // Whether a predict call is running past the limit.
  bool expired() const;

  const korvex_base::Duration& limit() const { return limit_; }

 private:
  using Clock = std::chrono::steady_clock;

  void watch();
  void interrupt();
  void mark_installed();
  bool same_function(const struct sigaction& now) const;
  // Whether the signal still reaches our handler as we marked it; any
  // thread, no interpreter lock needed.
  bool still_marked() const;
  // Interpreter lock held: whether our handler is still the one installed,
  // both in Python's table and in the process's (one the program took over
  // and then put back counts as ours).
  bool handler_still_ours() const;

  const korvex_base::Duration limit_;
  const Clock::duration span_;
  unsigned long thread_ident_;
  pthread_t thread_;
  int signal_ = -1;  // the signal whose handler we installed, or -1
  nb::object previous_handler_;
  nb::object handler_;            // ours, as Python's table holds it
  struct sigaction installed_ {};  // the process's action for the signal once ours was in
  // The program replaced our handler during the run, and the signal is no
  // longer sent: the deadline comes as on any other thread. The watchdog's
  // own once it runs.
  bool taken_over_ = false;
  bool finished_ = false;
  // An asynchronous TimeoutError was set for the calling thread during the
  // current call; set and cleared with the interpreter lock held.
  std::atomic<bool> async_set_{false};

  // Odd while a call runs; bumped at each start and end.
  std::atomic<std::uint64_t> call_{0};
  std::atomic<Clock::rep> started_{0};

  std::mutex mu_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::thread watchdog_;
};

// Marks one predict call on the calling thread of a local run, if it is one.
class PredictCallScope {
 public:
  explicit PredictCallScope(PredictDeadline* deadline) : deadline_(deadline) {
    if (deadline_) deadline_->begin();
  }
  ~PredictCallScope() {
    if (deadline_) deadline_->end();
  }
  PredictCallScope(const PredictCallScope&) = delete;
  PredictCallScope& operator=(const PredictCallScope&) = delete;

 private:
  PredictDeadline* deadline_;
};

}  // namespace korvex_py
