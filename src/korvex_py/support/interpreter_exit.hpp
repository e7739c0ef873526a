// How the module's threads stay out of an interpreter that is exiting. Once
// the interpreter starts to exit, a thread that asks for the interpreter lock
// is ended by the interpreter mid-unwind, which aborts the process when the
// unwind meets a frame that may not throw; so from that moment no thread but
// the exiting one takes the lock again.
#pragma once

#include <cxxabi.h>
#include <nanobind/nanobind.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <utility>

namespace korvex_py {

namespace nb = nanobind;

// Arranges, once per process, to be told when the interpreter starts to exit.
// Call with the interpreter lock held (every constructor of a server or a
// client does, and every release of the lock).
void watch_interpreter_exit();

// Work of the module that holds Python objects on threads the interpreter
// neither waits for nor ends (a server serving in the background, a serve()
// blocking a daemon thread, a server that never served) would keep them past
// the interpreter's end, and with them all they reach: often the script's
// globals, and so the module's own objects there, which the interpreter then
// reports as leaked. The exit therefore ends such work first, while every
// thread may still call into Python, and waits (within the exit's limit, as
// for calls under way) for it to let go of what it holds.
struct ExitEnding {
  // Waits, interpreter lock released, until the work has let go of its Python
  // objects or the deadline has passed. Empty: nothing to wait for.
  std::function<void(std::chrono::steady_clock::time_point)> wait;
  // The Python thread the work blocks, if any: joined after `wait`, within
  // the same deadline, so that it leaves the frames that hold its objects.
  nb::object thread;
};

// One piece of such work, listed while it lives.
class ExitWork {
 public:
  // Called at most once, by the exit, on the exiting thread with the
  // interpreter lock held: starts ending the work (fires its trigger) and
  // says what to wait for. It calls no Python and keeps the lock.
  using End = std::function<ExitEnding()>;

  ExitWork() = default;
  ~ExitWork() { delist(); }
  ExitWork(const ExitWork&) = delete;
  ExitWork& operator=(const ExitWork&) = delete;

  // Lists the work; false (nothing listed) once the exit has already ended
  // the work it knew of.
  bool enlist(End end);
  // Takes the work off the list; once this returns, the exit no longer calls
  // `end`. Idempotent.
  void delist();

 private:
  friend struct ExitWorkList;
  End end_;
  bool listed_ = false;
};

// Tells when the Python objects that a piece of work shares with the
// module's threads have all been let go: each reference shared for the work
// holds the marker (share_py_object), and `let_go` is ready once the marker
// and every copy of it are gone. A thread of the module may drop the last of
// them a moment after the work itself has returned (a lane thread ends on its
// own time once its server has stopped), so the exit waits, within its limit,
// for every watch made here, after the work it ends: a reference dropped past
// the exit would keep what it reaches (often the script's globals) alive.
struct LetGoWatch {
  std::shared_ptr<void> marker;
  std::shared_future<void> let_go;
};
LetGoWatch watch_let_go();

// A call that blocks the calling Python thread until a server stops (a
// serve(), a wait()): the exit stops the server, waits for the call to
// return and joins the thread. Lives on the call's stack, with the
// interpreter lock held when it is made and when it goes.
class UntilStopped {
 public:
  // `stop` fires the server's trigger; called by the exit, or here at once
  // when the exit has already ended the work it knew of. `let_go`, when
  // given, is waited for as well once the call has returned (within the same
  // deadline): the Python objects the server shared with threads of the
  // module, which may outlive the call by a moment.
  explicit UntilStopped(std::function<void()> stop, std::shared_future<void> let_go = {});
  ~UntilStopped();
  UntilStopped(const UntilStopped&) = delete;
  UntilStopped& operator=(const UntilStopped&) = delete;

 private:
  std::function<void()> stop_;
  nb::object thread_;
  std::promise<void> returned_;
  std::shared_future<void> returned_seen_;
  std::shared_future<void> let_go_;
  ExitWork work_;
};

// Has `let_go` called once, at the end of the exit: on the exiting thread,
// interpreter lock held, Python still whole, and the module's threads kept
// out. For what the module holds of the program's (its trace and profile
// hooks) that must not outlive the interpreter. One such function at most.
void let_go_at_interpreter_exit(void (*let_go)());

// The trigger's reason when the exit stops a server.
inline constexpr const char* kInterpreterExitReason = "interpreter exit";

// True once the interpreter has started to exit (its exit functions run) or
// is finalising.
bool interpreter_exiting();

// True while the interpreter finalises (known exactly where the interpreter
// tells it; otherwise from the exit mark).
bool interpreter_finalizing();

// A right to take the interpreter lock from a thread that does not hold it:
// refused once the interpreter is exiting (except on the exiting thread
// itself). While one is held, the exit waits for it to be given back, so a
// call into Python that has started is not cut short by the exit, unless it
// runs on for more than two seconds (an environment stuck in a call).
class PythonEntry {
 public:
  PythonEntry();
  ~PythonEntry();
  PythonEntry(const PythonEntry&) = delete;
  PythonEntry& operator=(const PythonEntry&) = delete;

  bool entered() const { return entered_; }

 private:
  bool entered_ = false;
};

// Never returns: the calling thread waits there until the process ends.
[[noreturn]] void wait_for_process_end();

// Runs `fn`, a stretch of Python run by a thread the interpreter did not
// start. An interpreter that finalises while such a thread still runs Python
// ends the thread the moment it asks for the lock again, as it ends a daemon
// thread: by unwinding its stack. That unwind must not reach code of ours
// (destructors that call into an interpreter being torn down, frames that may
// not throw), so the thread stops right here instead and waits for the
// process to end, its work abandoned. Wrap the narrowest stretch that runs
// Python, so that nothing with a destructor lies between it and this catch.
template <typename Fn>
decltype(auto) stop_here_if_ended_by_exit(Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (abi::__forced_unwind&) {
    wait_for_process_end();
  }
}

// Releases the interpreter lock for its lifetime, like nanobind's
// gil_scoped_release, but never takes it back once the interpreter is
// exiting: the thread then waits there until the process ends, as the
// interpreter itself would have it. The exiting thread takes it back as usual.
class ReleasedGil {
 public:
  ReleasedGil();
  ~ReleasedGil();
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace korvex_py
