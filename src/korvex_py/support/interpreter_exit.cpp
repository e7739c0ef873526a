// The interpreter-exit watch: an exit function that marks the exit and waits
// for calls into Python already under way on other threads.
#include "korvex_py/support/interpreter_exit.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>

namespace korvex_py {

namespace {

std::atomic<bool> g_watching{false};
std::atomic<bool> g_exiting{false};
std::atomic<int> g_entries{0};
// The thread that runs the exit (and then finalises the interpreter).
std::atomic<std::thread::id> g_exit_thread{};

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#elif !defined(Py_LIMITED_API)
  return _Py_IsFinalizing() != 0;
#else
  return false;
#endif
}

bool on_exit_thread() { return g_exit_thread.load() == std::this_thread::get_id(); }

// How long the exit waits for calls into Python under way. A call that
// takes longer (an environment stuck in step()) is not waited for: the
// process ends around it, as around a daemon thread.
constexpr auto kExitWaitLimit = std::chrono::seconds(2);

void on_interpreter_exit() {
  g_exit_thread.store(std::this_thread::get_id());
  g_exiting.store(true);
  // Calls into Python that started before the mark finish before the
  // interpreter goes on; they need the lock to do so.
  if (g_entries.load() == 0) return;
  PyThreadState* state = PyEval_SaveThread();
  const auto give_up = std::chrono::steady_clock::now() + kExitWaitLimit;
  while (g_entries.load() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  PyEval_RestoreThread(state);
}

// Calls into Python under way in other threads of the parent have no thread
// in a forked child; the child's exit must not wait for them.
void forget_entries_in_child() {
  g_entries.store(0);
  g_exit_thread.store(std::thread::id{});
}

}  // namespace

void wait_for_process_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void watch_interpreter_exit() {
  static std::once_flag fork_watch;
  std::call_once(fork_watch, [] { (void)::pthread_atfork(nullptr, nullptr, forget_entries_in_child); });
  if (g_watching.load(std::memory_order_acquire) || g_exiting.load() || finalizing()) return;
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (!atexit) {
    PyErr_Clear();
    return;
  }
  nb::object registered;
  try {
    nb::object hook = nb::cpp_function([] { on_interpreter_exit(); });
    registered = nb::steal(atexit).attr("register")(hook);
  } catch (nb::python_error&) {
    PyErr_Clear();
    return;
  }
  g_watching.store(true, std::memory_order_release);
}

bool interpreter_exiting() { return g_exiting.load() || finalizing(); }

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000 || !defined(Py_LIMITED_API)
  return finalizing();
#else
  return g_exiting.load();
#endif
}

PythonEntry::PythonEntry() {
  if (on_exit_thread()) {
    // The exiting thread runs the exit functions and then finalises; Python
    // is still whole during the former.
    entered_ = !finalizing();
    return;
  }
  g_entries.fetch_add(1);
  if (g_exiting.load() || finalizing()) {
    g_entries.fetch_sub(1);
    return;
  }
  entered_ = true;
}

PythonEntry::~PythonEntry() {
  if (entered_ && !on_exit_thread()) g_entries.fetch_sub(1);
}

ReleasedGil::ReleasedGil() {
  watch_interpreter_exit();
  state_ = PyEval_SaveThread();
}

ReleasedGil::~ReleasedGil() {
  if (on_exit_thread()) {
    PyEval_RestoreThread(state_);
    return;
  }
  PythonEntry entry;
  if (!entry.entered()) wait_for_process_end();
  stop_here_if_ended_by_exit([&] { PyEval_RestoreThread(state_); });
}

}  // namespace korvex_py
