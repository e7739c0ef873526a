// How the module's threads stay out of an interpreter that is exiting. Once
// the interpreter starts to exit, a thread that asks for the interpreter lock
// is ended by the interpreter mid-unwind, which aborts the process when the
// unwind meets a frame that may not throw; so from that moment no thread but
// the exiting one takes the lock again.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex_py {

namespace nb = nanobind;

// Arranges, once per process, to be told when the interpreter starts to exit.
// Call with the interpreter lock held (every constructor of a server or a
// client does, and every release of the lock).
void watch_interpreter_exit();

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
