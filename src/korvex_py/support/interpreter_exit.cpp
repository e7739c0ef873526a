// The interpreter-exit watch: an exit function that marks the exit and waits
// for calls into Python already under way on other threads.
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_py/support/forked_child.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

namespace korvex_py {

namespace {

std::atomic<bool> g_watching{false};
std::atomic<bool> g_exiting{false};
std::atomic<int> g_entries{0};
// The thread that runs the exit (and then finalises the interpreter).
std::atomic<std::thread::id> g_exit_thread{};

#if defined(Py_LIMITED_API)
}  // namespace
}  // namespace korvex_py
// The stable ABI names no such test before 3.13; each interpreter exports
// its own (3.12 under its older name), looked up at load time: whichever
// the running one has is non-null (weak references).
extern "C" {
PyAPI_FUNC(int) Py_IsFinalizing(void) __attribute__((weak));
PyAPI_FUNC(int) _Py_IsFinalizing(void) __attribute__((weak));
}
namespace korvex_py {
namespace {
#endif

bool finalizing() {
#if defined(Py_LIMITED_API)
  if (Py_IsFinalizing) return Py_IsFinalizing() != 0;
  if (_Py_IsFinalizing) return _Py_IsFinalizing() != 0;
  return false;
#elif PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

bool on_exit_thread() { return g_exit_thread.load() == std::this_thread::get_id(); }

// How long the exit waits, in all, for the work it ends and for calls into
// Python under way. What takes longer (an environment stuck in step()) is not
// waited for: the process ends around it, as around a daemon thread.
constexpr auto kExitWaitLimit = std::chrono::seconds(2);

void join_python_thread(nb::handle thread, std::chrono::steady_clock::time_point deadline) {
  const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
  if (left.count() <= 0.0) return;
  PyObject* joined = PyObject_CallMethod(thread.ptr(), "join", "d", left.count());
  // A thread that cannot be joined (one threading did not start) is left.
  if (joined) {
    Py_DECREF(joined);
  } else {
    PyErr_Clear();
  }
}

}  // namespace

// The work listed for the exit. Its mutex is taken by the exit (interpreter
// lock held) around its calls of `end`, and by enlist and delist.
struct ExitWorkList {
  static std::mutex& mutex() {
    static std::mutex* mu = new std::mutex;  // never destroyed: work may go after static destruction
    return *mu;
  }
  static std::vector<ExitWork*>& works() {
    static auto* list = new std::vector<ExitWork*>;
    return *list;
  }
  static inline bool ended = false;

  // On the exiting thread, interpreter lock held: ends every listed work and
  // waits, within the deadline, for each to let go of what it holds.
  static void end_all(std::chrono::steady_clock::time_point deadline) {
    std::vector<ExitEnding> endings;
    {
      std::lock_guard lock(mutex());
      ended = true;
      for (ExitWork* work : works()) {
        work->listed_ = false;
        endings.push_back(work->end_());
      }
      works().clear();
    }
    if (endings.empty()) return;
    PyThreadState* state = PyEval_SaveThread();
    for (ExitEnding& ending : endings) {
      if (ending.wait) ending.wait(deadline);
      // What the wait owned goes here, still before the mark.
      ending.wait = nullptr;
    }
    PyEval_RestoreThread(state);
    for (ExitEnding& ending : endings) {
      if (ending.thread.is_valid()) join_python_thread(ending.thread, deadline);
    }
  }

  // A forked child has none of its parent's threads: the work they run is
  // not the child's to end.
  static void forget_in_child() {
    new (&mutex()) std::mutex;
    for (ExitWork* work : works()) work->listed_ = false;
    works().clear();
  }
};

bool ExitWork::enlist(End end) {
  std::lock_guard lock(ExitWorkList::mutex());
  if (ExitWorkList::ended || listed_) return false;
  end_ = std::move(end);
  listed_ = true;
  ExitWorkList::works().push_back(this);
  return true;
}

void ExitWork::delist() {
  std::lock_guard lock(ExitWorkList::mutex());
  if (!listed_) return;
  listed_ = false;
  auto& works = ExitWorkList::works();
  for (auto it = works.begin(); it != works.end(); ++it) {
    if (*it == this) {
      works.erase(it);
      break;
    }
  }
}

namespace {

// Every let-go watch not yet let go; those let go are pruned as new ones
// come, so the list holds about as many as are in use.
struct PendingLetGoes {
  static std::mutex& mutex() {
    static std::mutex* mu = new std::mutex;  // never destroyed, like the work list
    return *mu;
  }
  static std::vector<std::shared_future<void>>& watches() {
    static auto* list = new std::vector<std::shared_future<void>>;
    return *list;
  }

  static void add(std::shared_future<void> let_go) {
    std::lock_guard lock(mutex());
    auto& list = watches();
    std::erase_if(list, [](const std::shared_future<void>& watch) {
      return watch.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    list.push_back(std::move(let_go));
  }

  // On the exiting thread, interpreter lock released: the module's threads
  // need it to drop what they hold.
  static void wait_all(std::chrono::steady_clock::time_point deadline) {
    std::vector<std::shared_future<void>> pending;
    {
      std::lock_guard lock(mutex());
      pending = watches();
    }
    for (const auto& watch : pending) watch.wait_until(deadline);
  }

  static void forget_in_child() {
    new (&mutex()) std::mutex;
    // The parent's threads hold these; in the child nothing ever lets go.
    new (&watches()) std::vector<std::shared_future<void>>;
  }

  static bool any() {
    std::lock_guard lock(mutex());
    return std::any_of(watches().begin(), watches().end(), [](const std::shared_future<void>& watch) {
      return watch.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    });
  }
};

}  // namespace

LetGoWatch watch_let_go() {
  struct Marker {
    std::promise<void> gone;
    ~Marker() { gone.set_value(); }
  };
  auto marker = std::make_shared<Marker>();
  LetGoWatch watch;
  watch.let_go = marker->gone.get_future().share();
  watch.marker = std::move(marker);
  PendingLetGoes::add(watch.let_go);
  return watch;
}

UntilStopped::UntilStopped(std::function<void()> stop, std::shared_future<void> let_go)
    : stop_(std::move(stop)), returned_seen_(returned_.get_future().share()), let_go_(std::move(let_go)) {
  PyObject* threading = PyImport_ImportModule("threading");
  if (threading) {
    PyObject* current = PyObject_CallMethod(threading, "current_thread", nullptr);
    Py_DECREF(threading);
    if (current) thread_ = nb::steal(current);
  }
  if (!thread_.is_valid()) PyErr_Clear();
  const bool listed = work_.enlist([this] {
    stop_();
    ExitEnding ending;
    ending.wait = [returned = returned_seen_, let_go = let_go_](std::chrono::steady_clock::time_point deadline) {
      returned.wait_until(deadline);
      if (let_go.valid()) let_go.wait_until(deadline);
    };
    ending.thread = thread_;
    return ending;
  });
  // Started after the exit ended the work it knew of: it ends at once.
  if (!listed) stop_();
}

UntilStopped::~UntilStopped() {
  work_.delist();
  returned_.set_value();
}

namespace {

std::atomic<void (*)()> g_let_go_at_exit{nullptr};

// Ends the listed work and waits for it, and for calls under way, within
// the exit's limit; marks the exit.
void wait_for_ending_work() {
  g_exit_thread.store(std::this_thread::get_id());
  const auto give_up = std::chrono::steady_clock::now() + kExitWaitLimit;
  ExitWorkList::end_all(give_up);
  if (PendingLetGoes::any()) {
    PyThreadState* state = PyEval_SaveThread();
    PendingLetGoes::wait_all(give_up);
    PyEval_RestoreThread(state);
  }
  g_exiting.store(true);
  // Calls into Python that started before the mark finish before the
  // interpreter goes on; they need the lock to do so.
  if (g_entries.load() == 0) return;
  PyThreadState* state = PyEval_SaveThread();
  while (g_entries.load() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  PyEval_RestoreThread(state);
}

void on_interpreter_exit() {
  wait_for_ending_work();
  if (auto let_go = g_let_go_at_exit.load()) let_go();
}

// Calls into Python under way in other threads of the parent have no thread
// in a forked child; the child's exit must not wait for them.
void forget_entries_in_child() {
  g_entries.store(0);
  g_exit_thread.store(std::thread::id{});
  ExitWorkList::forget_in_child();
  PendingLetGoes::forget_in_child();
}

}  // namespace

void wait_for_process_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void watch_interpreter_exit() {
  static std::once_flag fork_watch;
  std::call_once(fork_watch, [] { (void)::pthread_atfork(nullptr, nullptr, forget_entries_in_child); });
  // A child forked from here on has what the module's threads held, for good.
  let_go_in_forked_children();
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

void let_go_at_interpreter_exit(void (*let_go)()) { g_let_go_at_exit.store(let_go); }

bool interpreter_exiting() { return g_exiting.load() || finalizing(); }

bool interpreter_finalizing() {
#if defined(Py_LIMITED_API)
  if (!Py_IsFinalizing && !_Py_IsFinalizing) return g_exiting.load();
#endif
  return finalizing();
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
