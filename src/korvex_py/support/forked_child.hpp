// A process forked inside a call into Python that the module made (a served
// model's or environment's callable on a thread of the module's own, a local
// run's policy on the caller's thread) is never the module's: the calling
// thread, the only one the child has, does not go back into the module's
// frames there, whose threads, runtimes and connections are the parent's.
#pragma once

#include <nanobind/nanobind.h>

#include <csetjmp>
#include <cstdint>

#include "korvex/process_fork.hpp"

namespace korvex_py {

namespace nb = nanobind;

// A way back into the program for a process forked inside a call into
// Python made on this thread (a local run's calling thread), where the call
// runs right under this, with no Python code of the thread's between (the
// Python frame current as the call ends is the one that made this). The
// child leaves every frame of the module's between this and the call without
// unwinding them, since their destructors would join threads that are not
// there and close and send on the parent's connections; what they hold stays
// held in the child, on purpose, and its exit has no leak to report. Back
// here, its maker raises what the call raised (raise_in_child), so that the
// child goes on, or exits, as it would have without the module.
class ForkedChildExit {
 public:
  // Interpreter lock held. `call`, `during` and `outside` name the call,
  // what it was part of and where to fork instead, in the error a child
  // whose call returned gets ("a model call of a local run", "a run",
  // "the run").
  ForkedChildExit(const char* call, const char* during, const char* outside);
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
  const char* call_;
  const char* during_;
  const char* outside_;
  // The thread's Python frame as this was made: a call made from Python code
  // that itself runs inside one of the run's calls (a signal handler the
  // policy's wait for a client runs) has another, and its child cannot be
  // taken back here past that code.
  const void* frame_;
  PyObject* raised_ = nullptr;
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
