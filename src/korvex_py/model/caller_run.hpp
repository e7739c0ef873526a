// A local run whose calling thread runs the model's calls itself (no thread
// hand-over per predict, and the calls run on the thread the user called
// from, with its thread settings). Python runs signal handlers on the main
// thread, so a Ctrl-C arriving there is raised inside the user's callable:
// an exception that is not an Exception (KeyboardInterrupt, SystemExit)
// ends the run as an interrupt would, and the caller raises it again as it
// was raised. The first Exception a call raises (a policy's own failure) is
// kept until the run ends, so that the run's error can name it as its cause
// with the policy's traceback. Once the run is interrupted or a call that
// decides it has failed, the run makes no model call but the close.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "korvex_base/async/caller_runs.hpp"
#include "korvex_base/async/cancellation_token.hpp"
#include "korvex_py/env_client/blocking_call.hpp"
#include "korvex_py/support/forked_child.hpp"

namespace korvex_py {

namespace nb = nanobind;

class PredictDeadline;

// An Exception a model call raised, and its text as the run's error quotes
// it. Holds the exception's frames: dropped with the interpreter lock held.
struct ModelCallFailure {
  CapturedPyError error;
  std::string text;
};

// What a model call's failure means for a local run.
enum class ModelCall {
  // predict and configure: an Exception ends the run.
  decides,
  // on_episode_end: the run only logs an Exception and goes on; once the run
  // has stopped the notice is not delivered.
  notice,
  // on_close: made whatever happened before.
  close,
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
  // In a process forked inside a run's call, back where the run was entered:
  // `outer` is the run the thread drives again (the runs opened since are
  // the parent's, left without their destructors).
  static void forget_runs_here(CallerRun* outer);

  // The exception that ended the run from inside a model call, once.
  std::optional<CapturedPyError> take_interrupt();
  // The first Exception a model call on this thread raised, once.
  std::optional<ModelCallFailure> take_failure();
  // What the close raised on this thread, once: an interrupted run drops its
  // result, so the interrupt carries it instead.
  std::optional<ModelCallFailure> take_close_failure();

  // Under the interpreter lock, from a model call of kind `call` on this
  // thread that raised `e`: an exception that is not an Exception is kept
  // (the first one), the run is cancelled and stops; so is one that a
  // TimeoutError the run's predict deadline raised (that very object, not
  // any TimeoutError) displaced while it unwound, as the exception's
  // context chain tells (Ctrl-C came first), and one the
  // interpreter raised for the program (its asynchronous exception or its
  // signal handler's raise, program_raise), itself or anywhere in that
  // chain (what it broke on its way out raised something else), short of a
  // link raised `from` something (code that replaced it on purpose). The
  // first Exception of a call that decides the run, or of the close, is kept
  // with `text`, its rendering; one of a call that decides the run stops it.
  // Whatever the close raised is also kept apart, with `text`.
  void note_raised(const nb::python_error& e, const std::string& text, ModelCall call);
  // The run was interrupted outside any model call (a signal handler raised
  // between them): it stops.
  void note_interrupted();
  // Under the interpreter lock, as a predict call past its limit ended: `e`
  // is the asynchronous exception the program itself set for this thread
  // (a library stopping it), or what one of its signal handlers raised, met
  // only then. Whatever its type, it is the program's own way of stopping
  // the thread: the run stops with it, and the caller raises it as it was
  // raised.
  void note_stopped_by(const nb::python_error& e);

  // Once the run has stopped, the text every further model call but the
  // close is refused with (the failure's own, so that whichever call's error
  // the run reports reads the same); null while calls are made.
  const std::string* stopped() const { return stopped_ ? &*stopped_ : nullptr; }

  // Where the kept interrupt is the callable's own exit (a SystemExit its
  // code raised, not Ctrl-C nor anything a signal handler raised): what
  // happened, "on_close raised SystemExit: 2"; otherwise empty.
  const std::string& exit_reason() const { return exit_reason_; }

  PredictDeadline* deadline() const { return deadline_; }

 private:
  void keep_interrupt(CapturedPyError interrupt);

  korvex_base::async::CallerRuns runs_;
  const korvex_base::async::CancellationToken& cancel_;
  CallerRun* outer_;
  PredictDeadline* deadline_;
  std::unique_ptr<CapturedPyError> interrupt_;
  std::unique_ptr<ModelCallFailure> failure_;
  std::unique_ptr<ModelCallFailure> close_failure_;
  std::optional<std::string> stopped_;
  std::string exit_reason_;
};

// Runs `body` (a local run, called with the interpreter lock held). A
// process forked inside one of the run's calls into Python (a model call,
// a signal handler the run's wait runs) leaves the run back here, none of it
// unwound (leaving_forked_children): the child has none of the run's
// threads, and its connections, runtime and deadline are the parent's, still
// in use there. The run then raises in the child what the call raised
// (SystemExit, the policy's own failure) as it was raised, so that the child
// goes on, or exits, as it would have without the run; a call that returned
// instead ends with RuntimeError, since a child cannot go on with its
// parent's run.
inline constexpr ForkedChildPlace kLocalRunPlace{"a model call of a local run", "a local run's wait for its environment",
                                               "a run", "the run"};

template <typename Body>
auto run_leaving_forked_children(Body&& body) -> decltype(std::forward<Body>(body)()) {
  CallerRun* const outer = CallerRun::here();
  // What the run left on this thread is the parent's: the thread is the
  // program's again, as it was before the run.
  return leaving_forked_children(kLocalRunPlace, std::forward<Body>(body),
                                 [&outer] { CallerRun::forget_runs_here(outer); });
}

}  // namespace korvex_py
