// A process forked inside a call into Python that the module made (a served
// model's or environment's callable on a thread of the module's own, a local
// run's policy on the caller's thread, the program's signal handler one of
// the module's waits runs) is never the module's: the calling thread, the
// only one the child has, does not go back into the module's frames there,
// whose threads, runtimes and connections are the parent's.
#pragma once

#include <nanobind/nanobind.h>

#include <csetjmp>
#include <cstdint>

#include "korvex/process_fork.hpp"

namespace korvex_py {

namespace nb = nanobind;

// Where a thread's way back into the program was made, as the error a child
// that cannot go on with it names it.
struct ForkedChildPlace {
  // A call into Python made there ("a model call of a local run"); null
  // where the way back serves only a fork in a signal handler the wait runs
  // (a child forked in any other call made there ends as ForkedCall says).
  const char* call;
  // What runs the program's signal handlers there ("a local run's wait for
  // its environment").
  const char* waiting;
  // What the child cannot continue, and where to fork instead ("a run",
  // "the run").
  const char* during;
  const char* outside;
};

// A way back into the program for a process forked inside a call into
// Python made on this thread (a local run's call, a signal handler one of
// the module's waits runs), where the call runs right under this, with no
// Python code of the thread's between (the Python frame current as the call
// ends is the one that made this). The child leaves every frame of the
// module's between this and the call without unwinding them, since their
// destructors would join threads that are not there and close and send on
// the parent's connections; what they hold stays held in the child, on
// purpose, and its exit has no leak to report. Back here, its maker raises
// what the call raised (raise_in_child), so that the child goes on, or
// exits, as it would have without the module.
class ForkedChildExit {
 public:
  // Interpreter lock held. `place` names the call, in the error a child
  // whose call returned gets.
  explicit ForkedChildExit(const ForkedChildPlace& place);
  ~ForkedChildExit();
  ForkedChildExit(const ForkedChildExit&) = delete;
  ForkedChildExit& operator=(const ForkedChildExit&) = delete;

  // The innermost on the calling thread, if any.
  static ForkedChildExit* here();

  // Interpreter lock held, in the child, back here: raises what the call
  // raised, or RuntimeError where it returned.
  [[noreturn]] void raise_in_child();

  std::jmp_buf at;

 private:
  friend class ForkedCall;
  ForkedChildExit* outer_;
  const ForkedChildPlace& place_;
  // The thread's Python frame as this was made: a call made from Python code
  // that itself runs inside one of the call's calls (a signal handler the
  // policy's wait for a client runs) has another, and its child cannot be
  // taken back here past that code.
  const void* frame_;
  PyObject* raised_ = nullptr;
  // The fork was in a signal handler that the wait ran.
  bool in_handler_ = false;
};

// Runs `body` (a call of the module's that waits or runs Python code,
// interpreter lock held) with a way back into the program (ForkedChildExit)
// for a process forked inside a call into Python that the body makes on
// this thread. In such a child, `back` runs first (interpreter lock held),
// then the call's exception, or RuntimeError where it returned, comes out of
// this call into the program's frames, none of the body's unwound.
template <typename Body, typename Back>
auto leaving_forked_children(const ForkedChildPlace& place, Body&& body, Back&& back)
    -> decltype(std::forward<Body>(body)()) {
  ForkedChildExit exit(place);
  // Only `exit` (in memory) and what `back` holds (unchanged since) are used
  // again past the jump.
  if (setjmp(exit.at) != 0) {
    back();
    exit.raise_in_child();
  }
  return std::forward<Body>(body)();
}

template <typename Body>
auto leaving_forked_children(const ForkedChildPlace& place, Body&& body) -> decltype(std::forward<Body>(body)()) {
  return leaving_forked_children(place, std::forward<Body>(body), [] {});
}

// In a child, from the call into Python that ran the program's signal
// handlers (one of the module's waits): the fork was in one of them.
void note_forked_in_signal_handler();

// Called once a thread of the module's own has a Python thread state
// (interpreter lock held): a child forked on it, by any code, has it as
// `threading`'s main thread, as Python 3.12 on makes a thread that
// `threading` knew only as a dummy, so that the child's end (a
// multiprocessing child's among them) is that of a main thread.
void make_forks_of_this_thread_main();

// Called once anything of the module's may run (interpreter lock held):
// every child this process forks from then on, on any thread, lets go as it
// finalises of what the parent's threads held as the fork came (a served
// callable, a served environment, the objects blocked calls hold for them,
// the main thread's locals and globals where the fork was on one of the
// module's threads), which they would never let go of there, once its
// modules have left sys.modules and before finalising frees what they held
// (the main thread's locals earlier, as the child ends, where it would have
// left them). What only they held then goes as in the same program without
// the module, while the modules are whole (files flushed and closed,
// archives completed, temporary files removed); what a thread of the
// program's own held stays held there, as without the module.
void let_go_in_forked_children();

// While it lives (made and ended with the interpreter lock held, on the
// thread of a call of the program's that blocks on work of the module's
// threads), `object` is one that call holds for that work (the model a
// serve() serves): a child forked meanwhile, whose thread of that call is
// gone, clears it (its type's tp_clear) as it finalises, so that what it
// reaches of the program's goes as it would without the module.
class ClearedInForkedChildren {
 public:
  explicit ClearedInForkedChildren(nb::handle object);
  ~ClearedInForkedChildren();
  ClearedInForkedChildren(const ClearedInForkedChildren&) = delete;
  ClearedInForkedChildren& operator=(const ClearedInForkedChildren&) = delete;

 private:
  PyObject* object_;
  std::uint64_t generation_;
};

// One call into Python through the gate: notes the process generation it
// starts in (a counter's load, no system call), and in a process forked
// while it ran, leaves to the thread's way back into the program
// (ForkedChildExit), or where there is none (a thread of the module's own,
// or Python code of the thread's between the two),
// ends the child as Python ends a program that raised what the call raised:
// SystemExit's code, an exception's traceback and status 1, and a call that
// returned with RuntimeError saying that the child cannot continue it.
class ForkedCall {
 public:
  ForkedCall() : generation_(korvex::process_fork::fork_generation()) {}

  // Whether this process was forked while the call ran.
  bool forked() const { return korvex::process_fork::fork_generation() != generation_; }

  // Interpreter lock held, as the call raised `e`: kept, in a child only.
  void note_raised(const nb::python_error& e) {
    if (forked()) [[unlikely]]
      keep(e);
  }

  // In a child, the call over (its frames of the gate gone): never returns
  // to the module.
  [[noreturn]] void leave();

 private:
  void keep(const nb::python_error& e);

  std::uint64_t generation_;
  PyObject* raised_ = nullptr;
};

}  // namespace korvex_py
