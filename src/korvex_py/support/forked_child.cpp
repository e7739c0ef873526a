// Leaving a call into Python in a process forked inside it: back to the
// program where the thread has a way back, otherwise the child's end, as
// Python's top level would end it.
#include "korvex_py/support/forked_child.hpp"
#include "korvex_py/support/c_api.hpp"
#include "korvex_py/support/interpreter_exit.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The program's files still open as a forked child ends: finalising closes a
// file object as it frees it, but frees only what nothing holds, and in a
// child forked while the module ran, the parent's threads (the module's, and
// the program's blocked in calls of the module's) hold what they held as the
// fork came, for good: a served callable, and through it the globals of the
// program's module, its files among them. What the child wrote there would
// never reach them. What closing them needs is taken while the modules are
// whole: finalising wipes them before the end this waits for.
class OpenFiles {
 public:
  // Interpreter lock held; none where the io classes cannot be had (nothing
  // pending then).
  static std::optional<OpenFiles> take() {
    OpenFiles files;
    PyObject* gc = PyImport_ImportModule("gc");
    PyObject* io = gc ? PyImport_ImportModule("_io") : nullptr;
    if (gc && io) {
      files.get_objects_ = nb::steal(PyObject_GetAttrString(gc, "get_objects"));
      files.any_ = nb::steal(PyObject_GetAttrString(io, "_IOBase"));
      files.text_ = nb::steal(PyObject_GetAttrString(io, "_TextIOBase"));
      files.buffered_ = nb::steal(PyObject_GetAttrString(io, "_BufferedIOBase"));
    }
    Py_XDECREF(gc);
    Py_XDECREF(io);
    const bool complete = files.get_objects_.is_valid() && files.any_.is_valid() && files.text_.is_valid() &&
                          files.buffered_.is_valid() && PyType_Check(files.any_.ptr()) &&
                          PyType_Check(files.text_.ptr()) && PyType_Check(files.buffered_.ptr());
    if (!complete) {
      PyErr_Clear();
      return std::nullopt;
    }
    return files;
  }

  // Interpreter lock held: closes every file object still open, as freeing
  // it would (text files first, then the buffered ones, then the rest, each
  // flushed as it closes), except the standard streams and what they wrap,
  // which finalising flushes and keeps for its own messages. A close that
  // fails is passed over in silence, as when a file is freed. What was
  // pending is pending again after.
  void close_all() const {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    std::vector<nb::object> standard;
    for (const char* name : {"stdin", "stdout", "stderr", "__stdin__", "__stdout__", "__stderr__"}) {
      nb::object stream = nb::borrow(PySys_GetObject(name));
      for (const char* inner : {"buffer", "raw", ""}) {
        if (!stream.is_valid() || stream.is_none()) break;
        standard.push_back(stream);
        stream = *inner ? nb::steal(PyObject_GetAttrString(stream.ptr(), inner)) : nb::object();
        PyErr_Clear();
      }
    }
    // A plain type test, which runs no code of the objects' (an attribute
    // lookup could: a proxy's, say).
    const auto is = [](PyObject* object, const nb::object& type) {
      return PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type.ptr())) != 0;
    };
    std::vector<nb::object> open;
    if (PyObject* all = PyObject_CallNoArgs(get_objects_.ptr())) {
      const Py_ssize_t count = PyList_Check(all) ? capi::list_size(all) : 0;
      for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* object = capi::list_item(all, i);
        if (!is(object, any_)) continue;
        const bool kept = std::any_of(standard.begin(), standard.end(),
                                      [&](const nb::object& stream) { return stream.ptr() == object; });
        if (!kept) open.push_back(nb::borrow(object));
      }
      Py_DECREF(all);
    }
    PyErr_Clear();
    for (const nb::object* kind : {&text_, &buffered_, static_cast<const nb::object*>(nullptr)}) {
      for (const nb::object& file : open) {
        if (!kind || is(file.ptr(), *kind)) close_if_open(file.ptr());
      }
    }
    open.clear();
    standard.clear();
    PyErr_Restore(type, value, traceback);
  }

 private:
  static void close_if_open(PyObject* file) {
    PyObject* closed = PyObject_GetAttrString(file, "closed");
    const int is_closed = closed ? PyObject_IsTrue(closed) : -1;
    Py_XDECREF(closed);
    if (is_closed == 0) {
      PyObject* result = PyObject_CallMethod(file, "close", nullptr);
      Py_XDECREF(result);
    }
    PyErr_Clear();
  }

  nb::object get_objects_;
  nb::object any_;
  nb::object text_;
  nb::object buffered_;
};

// The attribute of `sys` that a forked child's end frees: finalising wipes
// `sys` after every other module, and a name with one leading underscore
// among the first there, while the standard streams are still in place.
constexpr const char* kChildEndName = "_korvex_forked_child_end";
constexpr const char* kChildEndCapsule = "korvex.forked_child_end";

void on_child_end(PyObject* capsule) {
  auto* files = static_cast<OpenFiles*>(PyCapsule_GetPointer(capsule, kChildEndCapsule));
  if (!files) {
    PyErr_Clear();
    return;
  }
  // Freed otherwise (the program dropped it): nothing ends.
  if (interpreter_finalizing()) files->close_all();
  delete files;
}

// os.register_at_fork's after_in_child: the child closes at its end the
// files left open (once per process: a child's child has it from its parent).
void close_files_at_child_end() {
  if (PyObject* there = PySys_GetObject(kChildEndName); there && there != Py_None) return;
  std::optional<OpenFiles> files = OpenFiles::take();
  if (!files) return;
  auto* owned = new OpenFiles(std::move(*files));
  PyObject* capsule = PyCapsule_New(owned, kChildEndCapsule, on_child_end);
  if (!capsule) {
    delete owned;
    PyErr_Clear();
    return;
  }
  if (PySys_SetObject(kChildEndName, capsule) < 0) PyErr_Clear();
  Py_DECREF(capsule);
}

// Whether the interpreter's finalisation runs on the thread state it started
// with (3.13 on): a child forked on another thread no longer has that one
// (the fork deleted it with the parent's other threads), and finalising with
// it missing ends the process on a null interpreter.
bool finalising_goes_back_to_first_thread() {
#if defined(Py_LIMITED_API)
  return Py_Version >= 0x030D0000;
#else
  return PY_VERSION_HEX >= 0x030D0000;
#endif
}

// Whether `state` is the interpreter's first thread state: the one the
// interpreter started with lives inside the runtime's own static state
// (`_PyRuntime`, whose extent the dynamic symbol table gives), every other
// one on the heap.
bool is_first_thread_state(const PyThreadState* state) {
  Dl_info found{};
  return ::dladdr(state, &found) != 0 && found.dli_sname && std::strcmp(found.dli_sname, "_PyRuntime") == 0;
}

// Interpreter lock held, nothing pending, in a child about to finalise:
// gives the calling thread the interpreter's first thread state where
// finalising goes back to that one. The fork deleted that state with the
// parent's other threads, and its place is free again: a thread that runs no
// Python frame any more (one of the module's own, its call over) lets its own
// state go and takes a new one, which takes that place. False where that
// cannot be done (Python frames of the thread's below, or the new state
// elsewhere): the child must not finalise then.
bool take_first_thread_state() {
  if (!finalising_goes_back_to_first_thread()) return true;
  PyThreadState* current = PyThreadState_Get();
  if (is_first_thread_state(current)) return true;
  if (PyEval_GetFrame() != nullptr) return false;
  PyInterpreterState* interpreter = PyThreadState_GetInterpreter(current);
  PyThreadState_Clear(current);
  (void)PyThreadState_Swap(nullptr);
  PyThreadState_Delete(current);
  // Takes the free place without allocating: it fails only where memory
  // has run out.
  PyThreadState* fresh = PyThreadState_New(interpreter);
  if (!fresh) Py_FatalError("korvex: no thread state left for a forked child's end");
  PyEval_RestoreThread(fresh);
  return is_first_thread_state(fresh);
}

// Interpreter lock held, nothing pending: what finalising runs of the
// program's, in its order (threading's wait for its threads, the exit
// functions, the close of the files still open, the flush of the standard
// streams), for a child that cannot finalise; what one raises is printed.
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
  if (const auto files = OpenFiles::take()) files->close_all();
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
  if (!take_first_thread_state()) {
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

void close_forked_childrens_files() {
  // Under the interpreter lock: once per process.
  static bool registered = false;
  if (registered || interpreter_exiting()) return;
  registered = true;
  try {
    nb::module_::import_("os").attr("register_at_fork")(
        nb::arg("after_in_child") = nb::cpp_function([] { close_files_at_child_end(); }));
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("korvex: closing the files of forked children at their end");
  }
}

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
