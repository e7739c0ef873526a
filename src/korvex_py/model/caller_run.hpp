// A local run whose calling thread runs the model's calls itself (no thread
// hand-over per predict, and the calls run on the thread the user called
// from, with its thread settings). Python runs signal handlers on the main
// thread, so a Ctrl-C arriving there is raised inside the user's callable:
// an exception that is not an Exception (KeyboardInterrupt, SystemExit)
// ends the run as an interrupt would, and the caller raises it again as it
// was raised. The first Exception a call raises (a policy's own failure) is
// kept until the run ends, so that the run's error can name it as its cause
// with the policy's traceback.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "korvex_base/async/caller_runs.hpp"
#include "korvex_base/async/cancellation_token.hpp"
#include "korvex_py/env_client/blocking_call.hpp"

namespace korvex_py {

namespace nb = nanobind;

class PredictDeadline;

// An Exception a model call raised, and its text as the run's error quotes
// it. Holds the exception's frames: dropped with the interpreter lock held.
struct ModelCallFailure {
  CapturedPyError error;
  std::string text;
};

class CallerRun {
 public:
  // Open while the calling thread drives the run that `cancel` cancels;
  // `deadline`, when given, bounds the predict calls made here.
  explicit CallerRun(const korvex_base::async::CancellationToken& cancel, PredictDeadline* deadline = nullptr);
  ~CallerRun();
  CallerRun(const CallerRun&) = delete;
  CallerRun& operator=(const CallerRun&) = delete;

  // The run the calling thread drives, if any.
  static CallerRun* here();

  // The exception that ended the run from inside a model call, once.
  std::optional<CapturedPyError> take_interrupt();
  // The first Exception a model call on this thread raised, once.
  std::optional<ModelCallFailure> take_failure();

  // Under the interpreter lock, from a model call on this thread that raised
  // `e`: an exception that is not an Exception is kept (the first one) and
  // the run is cancelled; the first Exception is kept with `text`, its
  // rendering.
  void note_raised(const nb::python_error& e, const std::string& text);

  PredictDeadline* deadline() const { return deadline_; }

 private:
  korvex_base::async::CallerRuns runs_;
  const korvex_base::async::CancellationToken& cancel_;
  CallerRun* outer_;
  PredictDeadline* deadline_;
  std::unique_ptr<CapturedPyError> interrupt_;
  std::unique_ptr<ModelCallFailure> failure_;
};

}  // namespace korvex_py
