// Leaving a call into Python in a process forked inside it: back to the
// program where the thread has a way back, otherwise the child's end, as
// Python's top level would end it.
#include "korvex_py/support/forked_child.hpp"
#include "korvex_py/support/c_api.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace korvex_py {

namespace {

thread_local ForkedChildExit* t_forked_child_exit = nullptr;

// Set in a child whose fork was in a signal handler one of the module's
// waits ran on this thread.
thread_local bool t_forked_in_handler = false;

// A thread of the module's own (it calls Python with a thread state it
// keeps): a child forked on it makes it threading's main thread.
constinit thread_local bool t_module_thread = false;

// The process that forked, as its child sees it: noted as each fork begins.
std::atomic<long long> g_forking_pid{0};

void note_forking_pid() { g_forking_pid.store(static_cast<long long>(::getpid()), std::memory_order_relaxed); }

[[maybe_unused]] const int g_forking_pid_watch = ::pthread_atfork(note_forking_pid, nullptr, nullptr);

// The error of a child whose call returned into a call of the module's that
// it cannot continue: where the fork was, a call into Python made at
// `place` or a signal handler its wait ran.
std::string cannot_continue(const ForkedChildPlace& place, bool in_handler) {
  const long long child = static_cast<long long>(::getpid());
  const long long parent = g_forking_pid.load(std::memory_order_relaxed);
  if (in_handler) {
    return fmt::format(
        "process {} was forked inside a signal handler run by {} in process {}, and a process forked during {} "
        "cannot continue it; leave the child with sys.exit() or os._exit() before the handler returns, or fork "
        "outside {}",
        child, place.waiting, parent, place.during, place.outside);
  }
  return fmt::format(
      "process {} was forked inside {} in process {}, and a process forked during {} cannot continue it; leave the "
      "child with sys.exit() or os._exit() before the call returns, or fork outside {}",
      child, place.call ? place.call : "a callable that korvex called", parent, place.during, place.outside);
}

// A call into Python on a thread with no way back into the program (a
// thread of the module's own).
constexpr ForkedChildPlace kAnyCall{"a callable that korvex called", "one of korvex's waits", "such a call",
                                    "the call"};

// The Python frame the thread runs now, with no frame object made for it
// (PyEval_GetFrame makes one for a frame that has none: an allocation per
// call where a function that calls the module is called afresh each time).
const void* current_python_frame() {
#if defined(Py_LIMITED_API)
  // The stable ABI shows frames only as objects: one is made for a frame
  // that has none yet, and lives as long as the frame.
  return PyEval_GetFrame();
#elif PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked()->current_frame;
#elif PY_VERSION_HEX >= 0x030B0000
  return PyThreadState_Get()->cframe->current_frame;
#else
  return PyEval_GetFrame();
#endif
}

// Sets `raised` (a new reference; null: none) as the pending exception, or
// RuntimeError with `text`.
void restore_raised(PyObject* raised, const std::string& text) {
  if (!raised) {
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return;
  }
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(raised))), raised, PyException_GetTraceback(raised));
}

// The status Python's top level exits with for the pending SystemExit: its
// code where that is None (0) or an int, otherwise the code printed to
// sys.stderr and 1.
int system_exit_status() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  nb::object code = nb::steal(value);
  if (code.is_valid() && PyExceptionInstance_Check(code.ptr())) {
    if (PyObject* own = PyObject_GetAttrString(code.ptr(), "code")) {
      code = nb::steal(own);
      if (code.is_none()) return 0;
    } else {
      PyErr_Clear();
    }
  }
  if (code.is_valid() && PyLong_Check(code.ptr())) {
    const long status = PyLong_AsLong(code.ptr());
    if (status == -1 && PyErr_Occurred()) PyErr_Clear();
    return static_cast<int>(status);
  }
  PyObject* err = PySys_GetObject("stderr");
  if (code.is_valid()) {
    if (err && err != Py_None) {
      if (PyFile_WriteObject(code.ptr(), err, Py_PRINT_RAW) < 0) PyErr_Clear();
    } else {
      if (PyObject* text = PyObject_Str(code.ptr())) {
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, nullptr)) std::fputs(utf8, stderr);
        Py_DECREF(text);
      }
      PyErr_Clear();
      std::fflush(stderr);
    }
  }
  PySys_WriteStderr("\n");
  return 1;
}

// A thread that `threading` knew only as a dummy (one it did not start) is
// the main thread of the child it forked, as Python 3.12 on makes it (the
// same object, now a _MainThread named "MainThread"): an older one leaves the
// dummy there, whose end neither a multiprocessing child's bootstrap nor the
// interpreter's exit can mark (an AssertionError, and status 1 whatever the
// child's target did). Runs after threading's own fork handler, which made
// the dummy the child's main thread.
void forking_thread_as_main() {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* threading = modules ? PyDict_GetItemString(modules, "threading") : nullptr;
  if (!threading) return;
  try {
    nb::handle module(threading);
    nb::object current = module.attr("_active").attr("get")(module.attr("get_ident")());
    if (current.is_none() || !nb::isinstance(current, module.attr("_DummyThread"))) return;
    current.attr("__class__") = module.attr("_MainThread");
    current.attr("_name") = nb::str("MainThread");
    current.attr("_daemonic") = nb::bool_(false);
    current.attr("_set_tstate_lock")();
    module.attr("_main_thread") = current;
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("korvex: making the forking thread the child's main thread");
  }
}

// os.register_at_fork's after_in_child, on the forking thread of the child.
void forked_on_module_thread() {
  if (t_module_thread) forking_thread_as_main();
}

// Whether the interpreter's finalisation runs on the thread state it started
// with (3.13 on): a child forked on another thread no longer has that one,
// and finalising there would end the process on a null interpreter.
bool finalising_goes_back_to_first_thread() {
#if defined(Py_LIMITED_API)
  return Py_Version >= 0x030D0000;
#else
  return PY_VERSION_HEX >= 0x030D0000;
#endif
}

// Interpreter lock held, nothing pending: what finalising runs of the
// program's, in its order (threading's wait for its threads, the exit
// functions, the flush of the standard streams); what one raises is printed.
void end_as_finalising_would() {
  const auto run = [](const char* module, const char* function) {
    PyObject* imported = PyImport_ImportModule(module);
    PyObject* result = imported ? PyObject_CallMethod(imported, function, nullptr) : nullptr;
    if (!result) PyErr_Print();
    Py_XDECREF(result);
    Py_XDECREF(imported);
  };
  run("threading", "_shutdown");
  run("atexit", "_run_exitfuncs");
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);
    if (!stream || stream == Py_None) continue;
    PyObject* flushed = PyObject_CallMethod(stream, "flush", nullptr);
    if (!flushed) PyErr_Clear();
    Py_XDECREF(flushed);
  }
}

// Interpreter lock held, the call's exception pending: ends this process as
// Python's top level ends a program that raised it, its exit functions and
// its finalisation run. What the module's frames below this thread hold (the
// parent's) is neither unwound nor destroyed: the process ends with _exit
// once Python has finalised, with no static destructor nor exit handler of
// the module's libraries run (they would find the parent's threads gone and
// their locks in whatever state the fork left them).
[[noreturn]] void end_child() {
  nb::set_leak_warnings(false);
  int status = 1;
  bool interrupted = false;
  if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
    status = system_exit_status();
  } else {
    interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
    PyErr_Print();
  }
  forking_thread_as_main();
  if (t_module_thread && finalising_goes_back_to_first_thread()) {
    end_as_finalising_would();
  } else if (Py_FinalizeEx() < 0) {
    status = 120;
  }
  std::fflush(nullptr);
  if (interrupted) {
    // As Python ends a program that Ctrl-C ended: by the signal, which a
    // thread of the module's own may have blocked.
    std::signal(SIGINT, SIG_DFL);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ::pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    ::kill(::getpid(), SIGINT);
  }
  ::_exit(status);
}

}  // namespace

ForkedChildExit::ForkedChildExit(const ForkedChildPlace& place)
    : outer_(std::exchange(t_forked_child_exit, this)), place_(place), frame_(current_python_frame()) {
  // From here on a fork counts the generations.
  korvex::process_fork::watch_forks();
}

ForkedChildExit::~ForkedChildExit() { t_forked_child_exit = outer_; }

ForkedChildExit* ForkedChildExit::here() { return t_forked_child_exit; }

void ForkedChildExit::raise_in_child() {
  t_forked_child_exit = outer_;
  // What the module's frames held stays held in this process on purpose: its
  // exit has no leak to report.
  nb::set_leak_warnings(false);
  restore_raised(std::exchange(raised_, nullptr), cannot_continue(place_, in_handler_));
  throw nb::python_error();
}

void note_forked_in_signal_handler() { t_forked_in_handler = true; }

void make_forks_of_this_thread_main() {
  t_module_thread = true;
  // Once per process, after threading's own handler (registered as
  // threading was imported), which it follows.
  static bool registered = false;
  if (registered) return;
  registered = true;
  try {
    nb::module_::import_("threading");
    nb::module_::import_("os").attr("register_at_fork")(
        nb::arg("after_in_child") = nb::cpp_function([] { forked_on_module_thread(); }));
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("korvex: watching forks of its threads");
  }
}

void ForkedCall::keep(const nb::python_error& e) {
  if (raised_) return;
  nb::python_error copy(e);
  copy.restore();
  PyObject* type = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &raised_, &traceback);
  PyErr_NormalizeException(&type, &raised_, &traceback);
  if (raised_ && traceback) PyException_SetTraceback(raised_, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
}

void ForkedCall::leave() {
  // Taken back as the call had it, with no Python code run.
  if (!capi::gil_held()) {
    if (PyThreadState* state = PyGILState_GetThisThreadState()) {
      PyEval_RestoreThread(state);
    } else {
      (void)PyGILState_Ensure();
    }
  }
  const bool in_handler = std::exchange(t_forked_in_handler, false);
  ForkedChildExit* exit = ForkedChildExit::here();
  while (exit && !in_handler && !exit->place_.call) exit = exit->outer_;
  if (exit && exit->frame_ == current_python_frame()) {
    if (!exit->raised_) {
      exit->raised_ = std::exchange(raised_, nullptr);
      exit->in_handler_ = in_handler;
    }
    std::longjmp(exit->at, 1);
  }
  restore_raised(std::exchange(raised_, nullptr), cannot_continue(kAnyCall, in_handler));
  end_child();
}

}  // namespace korvex_py
