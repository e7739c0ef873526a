// Leaving a call into Python in a process forked inside it: back to the
// program where the thread has a way back, otherwise the child's end, as
// Python's top level would end it.
#include "korvex_py/support/forked_child.hpp"
#include "korvex_py/support/c_api.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_py/support/python_gate.hpp"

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
  // Gone from sys.modules: the fork came as the process finalised.
  if (!threading || threading == Py_None) return;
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
  if (!t_module_thread || interpreter_finalizing()) return;
  forking_thread_as_main();
}

// Objects a call of the module's holds for the program while it blocks on
// work of the module's threads (the model a serve() serves): listed with the
// process generation they were listed in, as long as the call runs.
struct HeldForWork {
  PyObject* object;
  std::uint64_t generation;
};
std::vector<HeldForWork>& held_for_work() {
  static auto* list = new std::vector<HeldForWork>;  // never destroyed, as the calls that list
  return *list;
}

// The module globals a child forked on one of the module's threads lets go
// of at its end: those of the modules the frames of the parent's main thread
// ran in, which no other thread of the parent ran in. Taken in the parent as
// it forks (interpreter lock held), kept by the child, dropped by the parent
// once forked.
std::vector<nb::object>& main_globals_at_fork() {
  static auto* list = new std::vector<nb::object>;
  return *list;
}

// The frames of the parent's main thread as a fork on one of the module's
// threads came, innermost first: in the child, whose main thread is gone,
// what they hold is let go of (their locals). Taken and dropped as the
// globals above are.
std::vector<nb::object>& main_frames_at_fork() {
  static auto* list = new std::vector<nb::object>;
  return *list;
}

// The module globals the frames of a thread run in, innermost first.
std::vector<PyObject*> globals_of_frames(nb::handle frame) {
  std::vector<PyObject*> found;
  nb::object at = nb::borrow(frame);
  while (at.is_valid() && !at.is_none()) {
    nb::object globals = nb::steal(PyObject_GetAttrString(at.ptr(), "f_globals"));
    if (globals.is_valid() && std::find(found.begin(), found.end(), globals.ptr()) == found.end())
      found.push_back(globals.ptr());
    at = nb::steal(PyObject_GetAttrString(at.ptr(), "f_back"));
  }
  PyErr_Clear();
  return found;
}

// os.register_at_fork's before, interpreter lock held: a fork on one of the
// module's threads takes the main thread's globals. The child has no main
// thread: the fork was where the program's callable was called, which in the
// same program without the module its main thread would have called, and
// left as it left, its frames unwound. The main thread's frames, waiting in
// a call of the module's (a client's) or elsewhere, stay in the child for
// good, and with them the globals they run in, which finalising would
// otherwise free. Globals a frame of any other thread runs in stay held, as
// they would without the module.
void take_main_globals() {
  // A fork as the child itself finalises (a close that forks) has no
  // main thread's frames left to speak of.
  if (!t_module_thread || interpreter_finalizing()) return;
  try {
    nb::object threading = nb::borrow(PyImport_GetModuleDict()).attr("get")("threading");
    if (threading.is_none()) return;
    nb::object main_ident = threading.attr("main_thread")().attr("ident");
    nb::object own_ident = threading.attr("get_ident")();
    nb::dict frames = nb::borrow<nb::dict>(nb::module_::import_("sys").attr("_current_frames")());
    std::vector<PyObject*> mains;
    std::vector<PyObject*> others;
    for (auto [ident, frame] : frames) {
      if (ident.equal(own_ident)) continue;
      const bool main = ident.equal(main_ident);
      std::vector<PyObject*>& into = main ? mains : others;
      for (PyObject* globals : globals_of_frames(frame)) into.push_back(globals);
      if (main) {
        for (nb::object at = nb::borrow(frame); at.is_valid() && !at.is_none();
             at = nb::steal(PyObject_GetAttrString(at.ptr(), "f_back")))
          main_frames_at_fork().push_back(at);
        PyErr_Clear();
      }
    }
    // A module's globals only, the program's: others (a namespace of
    // exec's) are no module's to clear, and the standard library's (the
    // main thread waiting in threading's or runpy's code) serve what other
    // objects run as they go.
    nb::dict modules = nb::borrow<nb::dict>(PyImport_GetModuleDict());
    nb::object standard = nb::module_::import_("sys").attr("stdlib_module_names");
    for (PyObject* globals : mains) {
      if (std::find(others.begin(), others.end(), globals) != others.end()) continue;
      for (auto [name, module] : modules) {
        if (!PyModule_Check(module.ptr()) || PyModule_GetDict(module.ptr()) != globals) continue;
        nb::object top = nb::borrow(name).attr("partition")(".")[0];
        if (PySequence_Contains(standard.ptr(), top.ptr()) == 0)
          main_globals_at_fork().push_back(nb::borrow(globals));
        break;
      }
    }
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("korvex: noting the main thread's globals for a forked child");
  }
}

// os.register_at_fork's after_in_parent: the parent keeps none of them.
void drop_main_globals() {
  main_globals_at_fork().clear();
  main_frames_at_fork().clear();
}

// Whether the running interpreter is at least `version` (PY_VERSION_HEX's
// form): one stable-ABI build runs on several.
bool python_at_least(unsigned long version) {
#if defined(Py_LIMITED_API)
  return Py_Version >= version;
#else
  return PY_VERSION_HEX >= version;
#endif
}

// A code object's flag for a function's frame, whose locals are its own (a
// module's or a class body's are a namespace's).
constexpr long kOptimizedCode = 0x0001;

// Sets every local of `frame`, a function's frame no thread runs any more,
// to None, as the thread leaving it would have let go of them. Its cells
// are kept: a closure still running elsewhere may share them. Up to 3.12 a
// frame's locals are a copy written back by PyFrame_LocalsToFast (looked
// up, as the stable ABI does not name it); from 3.13 they are written
// through.
void let_go_of_frame_locals(PyObject* frame) {
  using LocalsToFast = void (*)(PyObject*, int);
  const bool written_through = python_at_least(0x030D0000);
  static const auto locals_to_fast =
      written_through ? nullptr : reinterpret_cast<LocalsToFast>(::dlsym(RTLD_DEFAULT, "PyFrame_LocalsToFast"));
  if (!written_through && !locals_to_fast) return;
  nb::object code = nb::steal(PyObject_GetAttrString(frame, "f_code"));
  nb::object flags = code.is_valid() ? nb::steal(PyObject_GetAttrString(code.ptr(), "co_flags")) : nb::object();
  if (!flags.is_valid() || !PyLong_Check(flags.ptr()) || (PyLong_AsLong(flags.ptr()) & kOptimizedCode) == 0) {
    PyErr_Clear();
    return;
  }
  const auto names = [&](const char* of) { return nb::steal(PyObject_GetAttrString(code.ptr(), of)); };
  nb::object cells = names("co_cellvars");
  nb::object free = names("co_freevars");
  nb::object locals = nb::steal(PyObject_GetAttrString(frame, "f_locals"));
  nb::object keys = locals.is_valid() ? nb::steal(PyMapping_Keys(locals.ptr())) : nb::object();
  if (!cells.is_valid() || !free.is_valid() || !keys.is_valid()) {
    PyErr_Clear();
    return;
  }
  for (nb::handle key : keys) {
    if (PySequence_Contains(cells.ptr(), key.ptr()) != 0 || PySequence_Contains(free.ptr(), key.ptr()) != 0) continue;
    if (PyObject_SetItem(locals.ptr(), key.ptr(), Py_None) < 0) PyErr_Clear();
  }
  if (locals_to_fast) {
    locals_to_fast(frame, 0);
    // The copy the frame keeps of them.
    if (PyDict_Check(locals.ptr())) PyDict_Clear(locals.ptr());
  }
  PyErr_Clear();
}

// Interpreter lock held, in a child forked on one of the module's threads:
// the locals of the parent's main thread's frames are let go of, as that
// thread leaving them would have done (a file in a local of main() is
// closed), while everything is whole. Once per process.
void let_go_of_main_frames() {
  std::vector<nb::object> frames = std::move(main_frames_at_fork());
  main_frames_at_fork().clear();
  if (frames.empty()) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  for (const nb::object& frame : frames) let_go_of_frame_locals(frame.ptr());
  frames.clear();
  PyErr_Restore(type, value, traceback);
}

// Sets every value of `globals` to None (its builtins kept), as finalising
// does to a module's globals, in an order that lets what runs as an object
// goes (a __del__, a close) find the rest: first the objects whose going
// runs code, then the other objects, then the modules, classes and
// functions.
void clear_globals(PyObject* globals) {
  nb::list keys = nb::steal<nb::list>(PyDict_Keys(globals));
  if (!keys.is_valid()) {
    PyErr_Clear();
    return;
  }
  const auto rank = [](PyObject* value) {
    if (PyModule_Check(value) || PyType_Check(value) || PyCallable_Check(value)) return 2;
    return PyType_GetSlot(Py_TYPE(value), Py_tp_finalize) != nullptr ? 0 : 1;
  };
  for (const int pass : {0, 1, 2}) {
    bool cleared = false;
    for (nb::handle key : keys) {
      if (PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), "__builtins__") == 0) continue;
      PyObject* value = PyDict_GetItemWithError(globals, key.ptr());
      if (!value || value == Py_None || rank(value) != pass) continue;
      if (PyDict_SetItem(globals, key.ptr(), Py_None) < 0) PyErr_WriteUnraisable(globals);
      cleared = true;
    }
    // What was held in a cycle through them goes now, its finalisers
    // finding the later passes' globals still in place (finalising would
    // have collected the whole module, all of it in place).
    if (cleared) (void)PyGC_Collect();
  }
  PyErr_Clear();
}

// What a forked child lets go of as it finalises, once its modules have
// left sys.modules and before finalising frees what they held: what the
// parent's threads held as the fork came, which they never let go of there
// (the references the module shares with its threads, the objects its
// blocked calls hold, the main thread's globals where the fork was on one of
// the module's threads). Freed then, what only they held goes as the same
// program's would without the module: its files written whole, its archives
// completed, its temporary files removed, all while the modules are whole.
// What a thread of the program's own held stays held, as without the module.
void let_go_of_parents_holds() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  for (PyObject* object : take_parents_shared_objects()) Py_DECREF(object);
  const std::uint64_t here = korvex::process_fork::fork_generation();
  std::vector<HeldForWork> held;
  std::erase_if(held_for_work(), [&](const HeldForWork& entry) {
    if (entry.generation == here) return false;
    held.push_back(entry);
    return true;
  });
  for (const HeldForWork& entry : held) {
    auto clear = reinterpret_cast<inquiry>(PyType_GetSlot(Py_TYPE(entry.object), Py_tp_clear));
    if (clear) clear(entry.object);
    Py_DECREF(entry.object);
  }
  let_go_of_main_frames();
  // Cleared whether or not their module is still alive: the main thread's
  // frames, which hold it (the one running it), are gone.
  std::vector<nb::object> globals = std::move(main_globals_at_fork());
  main_globals_at_fork().clear();
  // Garbage first, while every global is in place, as finalising collects
  // it before it clears a module.
  if (!globals.empty()) (void)PyGC_Collect();
  for (const nb::object& taken : globals) clear_globals(taken.ptr());
  globals.clear();
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

// The module that marks, in sys.modules, a forked child's end: finalising
// takes every module out of sys.modules before it frees what they held, and
// this one goes with them.
constexpr const char* kChildEndModule = "_korvex_forked_child";
constexpr const char* kChildEndCapsule = "korvex.forked_child_end";

void on_child_end(PyObject*) {
  // Freed otherwise (the program dropped it): nothing ends.
  if (interpreter_finalizing()) let_go_of_parents_holds();
}

// os.register_at_fork's after_in_child: the child lets go of its parent's
// holds at its end (once per process: a child's child has the mark from its
// parent).
void let_go_at_child_end() {
  if (interpreter_finalizing()) return;
  PyObject* modules = PyImport_GetModuleDict();
  if (!modules || PyDict_GetItemString(modules, kChildEndModule)) return;
  PyObject* module = PyModule_New(kChildEndModule);
  PyObject* capsule = module ? PyCapsule_New(&g_forking_pid, kChildEndCapsule, on_child_end) : nullptr;
  if (!capsule || PyModule_AddObjectRef(module, "end", capsule) < 0 ||
      PyDict_SetItemString(modules, kChildEndModule, module) < 0) {
    PyErr_Clear();
  }
  Py_XDECREF(capsule);
  Py_XDECREF(module);
}

// Whether the interpreter's finalisation runs on the thread state it started
// with (3.13 on): a child forked on another thread no longer has that one
// (the fork deleted it with the parent's other threads), and finalising with
// it missing ends the process on a null interpreter.
bool finalising_goes_back_to_first_thread() { return python_at_least(0x030D0000); }

// Whether `state` is the interpreter's first thread state: the one the
// interpreter started with lives inside the runtime's own static state
// (`_PyRuntime`, whose extent the dynamic symbol table gives), every other
// one on the heap.
bool is_first_thread_state(const PyThreadState* state) {
  Dl_info found{};
  return ::dladdr(state, &found) != 0 && found.dli_sname && std::strcmp(found.dli_sname, "_PyRuntime") == 0;
}

// Whether the calling thread, in a child about to finalise, has the thread
// state finalising goes back to, can take it, or cannot.
enum class FirstThreadState { held, can_take, cannot_take };

// Interpreter lock held. Finalising goes back to the interpreter's first
// thread state (3.13 on), which the fork deleted with the parent's other
// threads; its place is free again, and a thread that runs no Python frame
// any more (one of the module's own, its call over) may take it. Where Python
// frames of the thread's lie below, the child must not finalise.
FirstThreadState first_thread_state() {
  if (!finalising_goes_back_to_first_thread()) return FirstThreadState::held;
  if (is_first_thread_state(PyThreadState_Get())) return FirstThreadState::held;
  return PyEval_GetFrame() == nullptr ? FirstThreadState::can_take : FirstThreadState::cannot_take;
}

// Interpreter lock held, nothing pending, where first_thread_state() can
// take it: the thread lets its own state go and takes a new one, which takes
// the first one's place. False where the new state lies elsewhere: the child
// must not finalise then.
bool take_first_thread_state() {
  PyThreadState* current = PyThreadState_Get();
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

// Interpreter lock held, nothing pending: what finalising runs first of the
// program's, in its order (threading's wait for its threads, the exit
// functions); what one raises is printed. Run again by finalising, they find
// nothing left to do.
void run_exit_functions() {
  const auto run = [](const char* module, const char* function) {
    PyObject* imported = PyImport_ImportModule(module);
    PyObject* result = imported ? PyObject_CallMethod(imported, function, nullptr) : nullptr;
    if (!result) PyErr_Print();
    Py_XDECREF(result);
    Py_XDECREF(imported);
  };
  run("threading", "_shutdown");
  run("atexit", "_run_exitfuncs");
}

// Interpreter lock held, nothing pending, the exit functions run: what
// finalising would then do of the program's, for a child that cannot
// finalise (on 3.13, one that has threads of its own still running, since
// the interpreter's first thread state is made again only where no other
// is left): the flush of the standard streams, the modules taken out of
// sys.modules, the parent's holds let go, and what that leaves unreachable
// collected, its objects' finalisers run while the modules are whole.
void end_rest_as_finalising_would() {
  const auto flush_standard_streams = [] {
    for (const char* name : {"stdout", "stderr"}) {
      PyObject* stream = PySys_GetObject(name);
      if (!stream || stream == Py_None) continue;
      PyObject* flushed = PyObject_CallMethod(stream, "flush", nullptr);
      if (!flushed) PyErr_Clear();
      Py_XDECREF(flushed);
    }
  };
  flush_standard_streams();
  if (PyObject* modules = PyImport_GetModuleDict()) {
    nb::list names = nb::steal<nb::list>(PyDict_Keys(modules));
    if (names.is_valid()) {
      for (nb::handle name : names) {
        // What the exit's last code may still need of Python itself.
        if (PyUnicode_Check(name.ptr()) && (PyUnicode_CompareWithASCIIString(name.ptr(), "sys") == 0 ||
                                            PyUnicode_CompareWithASCIIString(name.ptr(), "builtins") == 0))
          continue;
        if (PyDict_DelItem(modules, name.ptr()) < 0) PyErr_Clear();
      }
    }
    PyErr_Clear();
  }
  let_go_of_parents_holds();
  (void)PyGC_Collect();
  PyErr_Clear();
  flush_standard_streams();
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
  // Where the program's main thread would have left its frames, before its
  // exit functions.
  let_go_of_main_frames();
  forking_thread_as_main();
  bool finalise = true;
  switch (first_thread_state()) {
    case FirstThreadState::held:
      break;
    case FirstThreadState::can_take:
      // The exit functions see the thread's own state as they would on the
      // main thread (its threading.local values, its context variables):
      // they run before the thread lets it go.
      run_exit_functions();
      finalise = take_first_thread_state();
      break;
    case FirstThreadState::cannot_take:
      run_exit_functions();
      finalise = false;
      break;
  }
  if (!finalise) {
    end_rest_as_finalising_would();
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

void let_go_in_forked_children() {
  // Under the interpreter lock: once per process.
  static bool registered = false;
  if (registered || interpreter_exiting()) return;
  registered = true;
  try {
    nb::module_::import_("os").attr("register_at_fork")(
        nb::arg("before") = nb::cpp_function([] { take_main_globals(); }),
        nb::arg("after_in_parent") = nb::cpp_function([] { drop_main_globals(); }),
        nb::arg("after_in_child") = nb::cpp_function([] { let_go_at_child_end(); }));
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("korvex: letting forked children go of their parent's holds");
  }
}

ClearedInForkedChildren::ClearedInForkedChildren(nb::handle object)
    : object_(object.ptr()), generation_(korvex::process_fork::fork_generation()) {
  held_for_work().push_back(HeldForWork{nb::handle(object).inc_ref().ptr(), generation_});
}

ClearedInForkedChildren::~ClearedInForkedChildren() {
  auto& list = held_for_work();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->object == object_ && it->generation == generation_) {
      PyObject* object = it->object;
      list.erase(it);
      Py_DECREF(object);
      return;
    }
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
