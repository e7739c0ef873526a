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

#include <csetjmp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "korvex/process_fork.hpp"
#include "korvex_base/async/caller_runs.hpp"
#include "korvex_base/async/cancellation_token.hpp"
#include "korvex_py/env_client/blocking_call.hpp"

namespace korvex_py {

namespace nb = nanobind;

class PredictDeadline;
class CallerRun;

// Where a process that a model call forked leaves the run. The child has
// none of the run's threads, and its connections, runtime and deadline are
// the parent's, still in use there: unwinding through the run would join
// threads that are not there, close and send on the parent's connections,
// and run the model's close. So the child unwinds none of it: as the call
// returns to the run there, it jumps straight back here, the run left as it
// was (its memory leaked in the child on purpose), and the run raises what
// the call raised (SystemExit, the policy's own failure) as it was raised,
// so that the child goes on, or exits, as it would have without the run;
// a call that returned instead ends with RuntimeError, since a child cannot
// go on with its parent's run. See run_leaving_forked_children.
class ForkedChildExit {
 public:
  // Interpreter lock held.
  ForkedChildExit();
  ~ForkedChildExit();
  ForkedChildExit(const ForkedChildExit&) = delete;
  ForkedChildExit& operator=(const ForkedChildExit&) = delete;

  // The innermost on the calling thread, if any.
  static ForkedChildExit* here();

  // Interpreter lock held, in the child, back here: raises.
  [[noreturn]] void raise_in_child();

  std::jmp_buf at;

 private:
  friend class CallerRun;
  ForkedChildExit* outer_;
  CallerRun* run_outer_;
  long long pid_;
  std::optional<CapturedPyError> raised_;
};

// Runs `body` (a local run, called with the interpreter lock held); in a
// process forked during it, raises what ForkedChildExit says instead of
// returning.
template <typename Body>
auto run_leaving_forked_children(Body&& body) -> decltype(std::forward<Body>(body)()) {
  ForkedChildExit exit;
  // Only `exit` (in memory, unchanged since) is used again past the jump.
  if (setjmp(exit.at) != 0) exit.raise_in_child();
  return std::forward<Body>(body)();
}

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

  // Whether this is a process a model call forked while the run went on:
  // a counter's compare.
  bool forked_away() const { return exit_ && korvex::process_fork::fork_generation() != generation_; }
  // Interpreter lock held, in such a process: keeps what the model call
  // raised for the child, touching nothing of the run.
  void keep_for_forked_child(const nb::python_error& e);
  // In such a process, interpreter lock not held, as a model call returned:
  // leaves the run at once (see ForkedChildExit).
  [[noreturn]] void leave_forked_child();

 private:
  void keep_interrupt(CapturedPyError interrupt);

  korvex_base::async::CallerRuns runs_;
  const korvex_base::async::CancellationToken& cancel_;
  CallerRun* outer_;
  PredictDeadline* deadline_;
  ForkedChildExit* exit_;
  std::uint64_t generation_;
  std::unique_ptr<CapturedPyError> interrupt_;
  std::unique_ptr<ModelCallFailure> failure_;
  std::unique_ptr<ModelCallFailure> close_failure_;
  std::optional<std::string> stopped_;
  std::string exit_reason_;
};

}  // namespace korvex_py
