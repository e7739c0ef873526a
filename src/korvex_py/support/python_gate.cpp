// The gate into Python for the module's own threads, the thread state each
// such thread keeps, and the owning reference they may share.
#include "korvex_py/support/python_gate.hpp"
#include "korvex_py/support/c_api.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <cstdint>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>

#include "korvex/process_fork.hpp"
#include "korvex_base/async/poll_policy.hpp"
#include "korvex_base/cpu_relax.hpp"

#include <fmt/format.h>

namespace korvex_py {

namespace detail {
constinit std::atomic<std::uint64_t> g_thread_hooks_changes{0};
constinit thread_local std::uint64_t t_thread_hooks_followed = 0;
constinit thread_local bool t_hooks_to_put_aside = false;
}  // namespace detail

namespace {

// What a thread of the module's own set on the thread state it keeps, from
// the hooks: the objects themselves, borrowed (the thread state holds each
// one while it is set there), so that one is taken away again once nothing
// holds it for the thread any more. Listed while the thread keeps its state;
// read and changed with the interpreter lock held, by the thread itself or
// by whoever lets hooks go.
struct KeptHooks {
  PyThreadState* state = nullptr;
  PyObject* trace = nullptr;
  PyObject* profile = nullptr;
  // Taken from threading while no server served: kept while threading has
  // them.
  bool from_threading = false;
  // Between two calls, where no thread may set another's hooks: `trace`
  // and `profile` are off the thread state, and strong references the
  // module holds for the thread until its next call puts them back, so that
  // whoever lets them go can do so while the thread is idle.
  bool aside = false;
  // The server start whose hooks the thread took last (g_hooks_noted's
  // count then). Those are taken once, as a thread threading starts takes
  // its hooks once: one that Python took away on the thread (it raised),
  // or that code the thread ran replaced, stays so until a later start.
  std::uint64_t noted_taken = 0;
};

// Counts the server starts that noted hooks (note_thread_hooks).
// Interpreter lock held.
std::uint64_t g_hooks_noted = 0;

// Where the interpreter lets one thread set another's hooks (what its own
// sys._settraceallthreads does), the hooks of an idle thread of the module's
// are taken off its state the moment nothing holds them. Elsewhere (the
// stable ABI, 3.13 on) a thread's hooks are set only on its own thread, so
// each thread of the module's own sets them at the start of every call and
// puts them aside at its end: an idle thread's hooks are then the module's
// references alone, let go from any thread. A thread may stay idle for good
// (a pool every served model of the process shares): hooks left on its
// state would be held until the process ends.
#if !defined(Py_LIMITED_API) && PY_VERSION_HEX < 0x030D0000
#define KORVEX_SETS_OTHER_THREADS_HOOKS 1
#else
#define KORVEX_SETS_OTHER_THREADS_HOOKS 0
#endif
constexpr bool kHooksPutAside = !KORVEX_SETS_OTHER_THREADS_HOOKS;

// References to let go once a walk over the threads' hooks is done, not in
// the middle of it: letting one go may run a finaliser, which may let the
// interpreter lock go and let a thread of the module's end and delete its
// entry. Interpreter lock held.
class Dropped {
 public:
  Dropped() = default;
  Dropped(const Dropped&) = delete;
  Dropped& operator=(const Dropped&) = delete;
  ~Dropped() {
    for (PyObject* one : objects_) Py_XDECREF(one);
  }
  void add(PyObject* owned) {
    if (owned) objects_.push_back(owned);
  }

 private:
  std::vector<PyObject*> objects_;
};

std::vector<KeptHooks*>& kept_hooks() {
  static auto* list = new std::vector<KeptHooks*>;  // never destroyed: threads may end after static destruction
  return *list;
}

// The calling thread's entry, while it keeps a thread state of the module's
// own (KeptThreadState).
thread_local KeptHooks* t_kept = nullptr;

// In a forked child, the entries of the parent's threads that had their
// hooks aside as the fork came.
std::vector<KeptHooks*>& orphaned_hooks() {
  static auto* list = new std::vector<KeptHooks*>;
  return *list;
}

void release_orphaned_hooks(Dropped& dropped) {
  if (orphaned_hooks().empty()) return;
  const std::vector<KeptHooks*> orphans = std::exchange(orphaned_hooks(), {});
  for (KeptHooks* one : orphans) {
    dropped.add(std::exchange(one->trace, nullptr));
    dropped.add(std::exchange(one->profile, nullptr));
    delete one;
  }
}

// The hooks threading had when a server started (strong references; None
// where none was set), shared by the servers that started under the same
// ones while any of them serves.
struct NotedHooks {
  PyObject* trace = nullptr;
  PyObject* profile = nullptr;
};

// The hooks of the last start, while a server started under them serves;
// every set still held (the exit lets go of them); whether the exit has.
// Interpreter lock held.
std::weak_ptr<NotedHooks> g_current_hooks;
std::vector<NotedHooks*>& held_hooks() {
  static auto* list = new std::vector<NotedHooks*>;
  return *list;
}
bool g_hooks_let_go_at_exit = false;

// One of threading's hooks, as threading hands it to a thread it starts:
// its module variable `held` ("_trace_hook"), read without running Python
// code (so no signal handler runs, and raises, in the middle of it); where a
// Python keeps it elsewhere, what `getter` ("gettrace") returns. A new
// reference (None when none is set or threading was never imported), or
// null when it could not be read (the error cleared). Interpreter lock held.
PyObject* threading_hook(const char* held, const char* getter) {
  PyObject* threading = PyDict_GetItemString(PyImport_GetModuleDict(), "threading");
  if (!threading) {
    PyErr_Clear();
    Py_INCREF(Py_None);
    return Py_None;
  }
  Py_INCREF(threading);
  PyObject* hook = PyObject_GetAttrString(threading, held);
  if (!hook) {
    PyErr_Clear();
    hook = PyObject_CallMethod(threading, getter, nullptr);
    if (!hook) PyErr_Clear();
  }
  Py_DECREF(threading);
  return hook;
}

PyObject* threading_trace_hook() { return threading_hook("_trace_hook", "gettrace"); }
PyObject* threading_profile_hook() { return threading_hook("_profile_hook", "getprofile"); }

// sys.settrace(hook) or sys.setprofile(hook) for the calling thread, as a
// thread threading starts calls them; false when that failed (the error
// cleared).
bool set_for_this_thread(const char* setter, PyObject* hook) {
  PyObject* set = PySys_GetObject(setter);
  if (!set) {
    PyErr_Clear();
    return false;
  }
  Py_INCREF(set);
  PyObject* done = PyObject_CallFunctionObjArgs(set, hook, nullptr);
  Py_DECREF(set);
  if (!done) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(done);
  return true;
}

PyObject*& hook_of(KeptHooks& kept, bool profile) { return profile ? kept.profile : kept.trace; }
PyObject* hook_of(const NotedHooks& noted, bool profile) { return profile ? noted.profile : noted.trace; }
const char* setter_of(bool profile) { return profile ? "setprofile" : "settrace"; }

// The calling thread's own hook (sys.gettrace() or sys.getprofile()): a new
// reference, or null where it could not be read (the error cleared).
PyObject* own_hook(bool profile) {
  PyObject* get = PySys_GetObject(profile ? "getprofile" : "gettrace");
  if (!get) {
    PyErr_Clear();
    return nullptr;
  }
  Py_INCREF(get);
  PyObject* hook = PyObject_CallObject(get, nullptr);
  Py_DECREF(get);
  if (!hook) PyErr_Clear();
  return hook;
}

// Takes the hook the module set on `kept`'s thread away, where it is still
// the one set there (code the thread ran may have set its own since); what
// that lets go of goes to `dropped`. False where that is left to the end of
// the call the thread is in, or to its next call.
bool take_away(KeptHooks& kept, bool profile, Dropped& dropped) {
  PyObject*& set = hook_of(kept, profile);
  if (!set) return true;
  if (kept.aside) {
    // Set on no thread state: the module's reference is all there is.
    dropped.add(std::exchange(set, nullptr));
    return true;
  }
  if (kept.state == PyThreadState_Get()) {
    PyObject* now = own_hook(profile);
    if (now == set) (void)set_for_this_thread(setter_of(profile), Py_None);
    set = nullptr;
    // The thread state's reference went first: the hook may go with `now`.
    dropped.add(now);
    return true;
  }
#if KORVEX_SETS_OTHER_THREADS_HOOKS
  PyObject* now = profile ? kept.state->c_profileobj : kept.state->c_traceobj;
  if (now == set) {
    const int done = profile ? _PyEval_SetProfile(kept.state, nullptr, nullptr)
                             : _PyEval_SetTrace(kept.state, nullptr, nullptr);
    if (done < 0) {
      // Refused by an audit hook: the thread keeps it.
      PyErr_Clear();
      return true;
    }
  }
  set = nullptr;
  return true;
#else
  return false;
#endif
}

// The calling thread takes the hooks of a server's start: each one set, and
// none where none was (taking away the one it had set).
void take_noted(KeptHooks& kept, const NotedHooks& noted, Dropped& dropped) {
  kept.noted_taken = g_hooks_noted;
  for (const bool profile : {false, true}) {
    PyObject* want = hook_of(noted, profile);
    PyObject*& set = hook_of(kept, profile);
    if (!want) continue;
    if (set == want && want != Py_None) {
      // Still there, unless code the thread ran has set its own since.
      PyObject* now = own_hook(profile);
      Py_XDECREF(now);
      if (now == want) continue;
    }
    if (want == Py_None) {
      (void)take_away(kept, profile, dropped);
    } else if (set_for_this_thread(setter_of(profile), want)) {
      set = want;
    }
  }
  kept.from_threading = false;
}

// At a call's start, the hooks the thread had aside go back on its state
// (where one cannot be set, the thread runs without it and lets it go).
void put_back(KeptHooks& kept, Dropped& dropped) {
  if (!kept.aside) return;
  kept.aside = false;
  for (const bool profile : {false, true}) {
    PyObject*& set = hook_of(kept, profile);
    if (!set) continue;
    // The state holds it from here on: the module's reference goes.
    dropped.add(set);
    if (!set_for_this_thread(setter_of(profile), set)) set = nullptr;
  }
}

// Whether the calling thread puts hooks aside at the end of its call.
void note_hooks_to_put_aside(const KeptHooks& kept) {
  detail::t_hooks_to_put_aside = kHooksPutAside && !kept.aside && (kept.trace || kept.profile);
}

// A thread state new to the calling thread takes threading's hooks as a
// thread threading starts does: each one that is set. `kept`: the state is
// the thread's for life, and remembers which it set. Interpreter lock held.
void take_threading_hooks(KeptHooks* kept) {
  PyObject* trace = threading_trace_hook();
  PyObject* profile = threading_profile_hook();
  const bool traced = trace && trace != Py_None && set_for_this_thread("settrace", trace);
  const bool profiled = profile && profile != Py_None && set_for_this_thread("setprofile", profile);
  if (kept) {
    kept->trace = traced ? trace : nullptr;
    kept->profile = profiled ? profile : nullptr;
    kept->from_threading = true;
  }
  Py_XDECREF(trace);
  Py_XDECREF(profile);
}

// Takes away from `kept` the hooks nothing holds for it any more. Held are
// those of `current` (the last start's, while a server started under them
// serves) and, where the thread took them from threading, those threading
// still has. False where some are left to the thread's next call.
bool drop_unheld(KeptHooks& kept, const NotedHooks* current, PyObject* threading_trace,
                 PyObject* threading_profile, Dropped& dropped) {
  bool done = true;
  for (const bool profile : {false, true}) {
    PyObject* set = hook_of(kept, profile);
    if (!set || (current && set == hook_of(*current, profile))) continue;
    if (kept.from_threading && set == (profile ? threading_profile : threading_trace)) continue;
    done = take_away(kept, profile, dropped) && done;
  }
  return done;
}

// drop_unheld on every listed thread (with `only_from_threading`, those that
// took their hooks from threading); one whose state is out of reach here is
// told to look at its next call.
void drop_unheld_hooks(bool only_from_threading) {
  Dropped dropped;
  release_orphaned_hooks(dropped);
  if (kept_hooks().empty()) return;
  const std::shared_ptr<NotedHooks> current = g_current_hooks.lock();
  PyObject* trace = threading_trace_hook();
  PyObject* profile = threading_profile_hook();
  bool done = true;
  // What is let go goes once the walk is over (Dropped); a hook the calling
  // thread's state lets go may still run a finaliser, which may start a
  // thread of the module's own: a copy of the list is walked.
  const std::vector<KeptHooks*> kept = kept_hooks();
  for (KeptHooks* one : kept) {
    if (std::find(kept_hooks().begin(), kept_hooks().end(), one) == kept_hooks().end()) continue;
    if (only_from_threading && !one->from_threading) continue;
    done = drop_unheld(*one, current.get(), trace, profile, dropped) && done;
  }
  dropped.add(trace);
  dropped.add(profile);
  if (!done) detail::g_thread_hooks_changes.fetch_add(1, std::memory_order_relaxed);
}

// Runs `fn` with the interpreter lock held, from any thread; not at all once
// the interpreter is exiting (past the exit the object is left to the
// process's end) or gone. A thread Python does not know gets a thread state
// for this call alone, under the program's hooks all the same.
template <typename Fn>
void with_lock_unless_exiting(Fn&& fn) {
  if (!Py_IsInitialized() || interpreter_finalizing()) return;
  if (capi::gil_held()) {
    fn();
    return;
  }
  PythonEntry entry;
  if (!entry.entered()) return;
  // What it releases may run a finaliser written in Python.
  stop_here_if_ended_by_exit([&] {
    const bool new_state = PyGILState_GetThisThreadState() == nullptr;
    AcquiredGil gil;
    stop_here_if_ended_by_exit([&] {
      if (new_state) take_threading_hooks(nullptr);
      fn();
    });
  });
}

// The last server started under `noted` has ended: the threads of the
// module's own let its hooks go (where nothing else holds them for them),
// and so does this.
void let_go_noted(NotedHooks* noted) {
  with_lock_unless_exiting([noted] {
    std::erase(held_hooks(), noted);
    if (!g_hooks_let_go_at_exit) {
      drop_unheld_hooks(false);
      Py_XDECREF(noted->trace);
      Py_XDECREF(noted->profile);
    }
    delete noted;
  });
}

// At the exit, interpreter lock held: nothing of the program's hooks is
// held past it.
void let_go_hooks_at_exit() {
  if (g_hooks_let_go_at_exit) return;
  g_hooks_let_go_at_exit = true;
  g_current_hooks.reset();
  Dropped dropped;
  release_orphaned_hooks(dropped);
  const std::vector<KeptHooks*> kept = kept_hooks();
  for (KeptHooks* one : kept) {
    (void)take_away(*one, false, dropped);
    (void)take_away(*one, true, dropped);
  }
  for (NotedHooks* noted : held_hooks()) {
    dropped.add(std::exchange(noted->trace, nullptr));
    dropped.add(std::exchange(noted->profile, nullptr));
  }
}

void let_go_hooks_at_exit_once() {
  static const bool asked = (let_go_at_interpreter_exit(let_go_hooks_at_exit), true);
  (void)asked;
}

// A forked child has only the thread that forked: the others' entries go
// (the interpreter drops their thread states there, and the hooks set on
// them). What those that had their hooks aside hold is let go at the next
// walk over the threads' hooks, or the exit: no Python runs here.
void forget_kept_hooks_in_child() {
  // The list is read only under the interpreter lock, which a fork without
  // it leaves to the parent's threads: their entries are left as they are.
  if (capi::gil_held()) {
    for (KeptHooks* one : kept_hooks()) {
      if (one != t_kept && one->aside) orphaned_hooks().push_back(one);
    }
  }
  new (&kept_hooks()) std::vector<KeptHooks*>;
  if (t_kept) kept_hooks().push_back(t_kept);
}

[[maybe_unused]] const int g_hooks_fork_watch = ::pthread_atfork(nullptr, nullptr, forget_kept_hooks_in_child);

void release_py_object(PyObject* obj) {
  if (!obj) return;
  with_lock_unless_exiting([obj] { Py_DECREF(obj); });
}

std::string text_or(PyObject* obj, const char* fallback) {
  if (!obj) {
    PyErr_Clear();
    return fallback;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_Check(obj) ? PyUnicode_AsUTF8AndSize(obj, &size) : nullptr;
  std::string out = data ? std::string(data, static_cast<std::size_t>(size)) : std::string(fallback);
  if (!data) PyErr_Clear();
  Py_DECREF(obj);
  return out;
}

// The thread state a native thread keeps for its whole life: taken once with
// the lock, which is then given back while the state stays registered to the
// thread. At thread exit it is handed back to the interpreter, unless the
// interpreter is exiting or gone, when taking the lock could end the thread
// inside this destructor; the state is then left to the process.
class KeptThreadState {
 public:
  KeptThreadState() {
    // A fork inside any call of this thread counts as one (ForkedCall).
    korvex::process_fork::watch_forks();
    if (!Py_IsInitialized() || interpreter_finalizing() || PyGILState_GetThisThreadState() != nullptr) return;
    gil_ = PyGILState_Ensure();
    make_forks_of_this_thread_main();
    // The hooks of the last start while a server started under them serves
    // (the thread runs that server's calls), else threading's, as a thread
    // threading starts takes them; hooks noted from here on are followed at
    // the next call.
    detail::t_thread_hooks_followed = detail::g_thread_hooks_changes.load(std::memory_order_relaxed);
    if (!g_hooks_let_go_at_exit) {
      let_go_hooks_at_exit_once();
      t_kept = new KeptHooks{PyThreadState_Get()};
      kept_hooks().push_back(t_kept);
      Dropped dropped;
      if (const std::shared_ptr<NotedHooks> current = g_current_hooks.lock()) {
        take_noted(*t_kept, *current, dropped);
      } else {
        take_threading_hooks(t_kept);
      }
      note_hooks_to_put_aside(*t_kept);
    }
    state_ = PyEval_SaveThread();
  }
  ~KeptThreadState() {
    if (!state_) return;
    PythonEntry entry;
    if (!entry.entered() || !Py_IsInitialized() || interpreter_finalizing()) return;
    stop_here_if_ended_by_exit([&] {
      PyEval_RestoreThread(state_);
      if (KeptHooks* kept = std::exchange(t_kept, nullptr)) {
        std::erase(kept_hooks(), kept);
        if (kept->aside) {
          Py_XDECREF(kept->trace);
          Py_XDECREF(kept->profile);
        }
        delete kept;
      }
      // Clearing the state lets go of the hooks set there.
      PyGILState_Release(gil_);
    });
  }
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;

 private:
  PyGILState_STATE gil_{};
  PyThreadState* state_ = nullptr;
};

std::atomic<bool> g_turn_taken{false};
std::atomic<unsigned> g_turn_pollers{0};
// Counts the turns taken; a turn that lasted kLongTurn is noted, and nobody
// waits for it again (its holder is in a long call).
std::atomic<std::uint64_t> g_turns{0};
std::atomic<std::uint64_t> g_long_turn{~std::uint64_t{0}};
// Whether the turn's holder has got into the interpreter. A turn is long
// only by the time its holder has spent there: not while a thread handed the
// turn is still being woken, nor while the holder waits for the interpreter
// lock behind threads that took it without a turn.
std::atomic<bool> g_turn_in_python{false};

// Who holds the turn: its thread's id, and in the upper half a count that
// makes every holding its own; 0 while nobody holds it or it is being handed
// to a reserved waiter. The holder gives the turn back, and a waiter takes a
// let-go turn over, by swapping this word: whichever swaps first has it.
std::atomic<std::uint64_t> g_owner{0};
std::atomic<std::uint32_t> g_owner_count{0};

pid_t own_thread_id() {
  thread_local const pid_t tid = static_cast<pid_t>(::gettid());
  return tid;
}

std::uint64_t owner_word() {
  const std::uint64_t count = g_owner_count.fetch_add(1, std::memory_order_relaxed) + 1;
  return (count << 32) | static_cast<std::uint32_t>(own_thread_id());
}

// Whether thread `tid` of this process sleeps in the kernel outside a futex
// (a read of a pipe or socket, a sleep): not running, not waiting for a
// processor, and not waiting for a lock. A holder that let the interpreter
// lock go to wait on I/O sleeps; one running Python or native code, waiting
// for a processor, or waiting for a lock (most often the interpreter lock
// itself, which it wants back) does not. Two short reads of /proc (a few
// microseconds); false where the state cannot be read.
bool thread_sleeps(pid_t tid) {
#ifdef __linux__
  char buf[512];
  // One of the thread's /proc files into buf; false where it cannot be read.
  auto read_task_file = [&](const char* name) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", static_cast<int>(tid), name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    return true;
  };
  if (!read_task_file("stat")) return false;
  // "tid (name) S ...": the name may hold anything, ')' included.
  const char* close_paren = std::strrchr(buf, ')');
  if (!close_paren || close_paren[1] != ' ' || close_paren[2] != 'S') return false;
  // Asleep in a futex it waits for a lock: not a wait to step aside for.
  if (!read_task_file("syscall")) return true;
  return std::strtol(buf, nullptr, 10) != SYS_futex;
#else
  (void)tid;
  return false;
#endif
}

// A waiter past its polling budget sleeps in line, oldest first, until a
// turn is handed on. Each turn handed on wakes the oldest sleeper to try for
// it; the turn still goes to whoever takes it first, most often a waiter
// that is polling, since waking takes longer than a turn. So that no waiter
// is passed over for long while others come and go, a sleeper that has seen
// more than kRoundsOverdue rounds of everyone's turns go by is taken out of
// line and the next turn is reserved for it: it polls while the turn it
// waits for runs, and its holder hands the turn over to it directly. Only
// one sleeper at a time (the watcher) wakes on a timer, to notice a turn
// that has lasted kLongTurn; the others sleep until they are woken, so a
// long line of lanes does not wake every kLongTurn each while turns go
// round.
struct Sleeper {
  std::condition_variable cv;
  std::uint64_t since = 0;  // the turn count when it began to wait
  Sleeper* next = nullptr;
  Sleeper* prev = nullptr;
  bool called = false;    // a turn was handed on: try for it again
  bool poll_again = false;  // a let-go turn was taken over: a polling place may be free
  bool reserved = false;  // out of line: the next turn handed on is its own
  std::atomic<bool> handed{false};
};

constexpr std::uint64_t kRoundsOverdue = 3;

// The waiter the next turn is reserved for, if any.
std::atomic<Sleeper*> g_reserved{nullptr};
std::mutex g_turn_mu;
std::atomic<unsigned> g_turn_sleepers{0};
// Under g_turn_mu: the line of sleepers and its watcher.
Sleeper* g_first_sleeper = nullptr;
Sleeper* g_last_sleeper = nullptr;
Sleeper* g_turn_watcher = nullptr;

// A forked child has only the thread that forked: the others' places in
// line, their reservation and the lock one of them may have held stay
// behind. The forking thread's own turn, if it held one, it hands on as
// usual.
void forget_turns_in_child() {
  new (&g_turn_mu) std::mutex;
  g_first_sleeper = g_last_sleeper = g_turn_watcher = nullptr;
  g_turn_sleepers.store(0, std::memory_order_relaxed);
  g_turn_pollers.store(0, std::memory_order_relaxed);
  g_reserved.store(nullptr, std::memory_order_relaxed);
  g_turn_in_python.store(false, std::memory_order_relaxed);
  g_turn_taken.store(false, std::memory_order_relaxed);
  g_owner.store(0, std::memory_order_relaxed);
}

[[maybe_unused]] const int g_turn_fork_watch = ::pthread_atfork(nullptr, nullptr, forget_turns_in_child);

bool try_take_turn() {
  if (g_turn_taken.load(std::memory_order_relaxed) || g_turn_taken.exchange(true, std::memory_order_seq_cst))
    return false;
  g_turns.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool long_turn_noted() {
  return g_long_turn.load(std::memory_order_relaxed) == g_turns.load(std::memory_order_relaxed);
}

// Under g_turn_mu.
void note_long_turn(std::uint64_t seen) {
  g_long_turn.store(seen, std::memory_order_relaxed);
  for (Sleeper* s = g_first_sleeper; s; s = s->next) s->cv.notify_one();
}

// What a waiter last saw of the turn: its count, and since when it has been
// held with its holder inside the interpreter.
struct TurnWatch {
  std::uint64_t seen;
  std::chrono::steady_clock::time_point seen_at;

  // Looks at the turn at `now`: true once one turn has lasted kLongTurn.
  bool long_at(std::chrono::steady_clock::time_point now) {
    const std::uint64_t turns = g_turns.load(std::memory_order_relaxed);
    if (turns != seen || !g_turn_in_python.load(std::memory_order_relaxed)) {
      seen = turns;
      seen_at = now;
      return false;
    }
    return now - seen_at >= korvex_base::async::PollPolicy::kLongTurn;
  }

  // When it last looked at the holder, and the holding word it got the turn
  // as when it took a let-go turn over (0 otherwise).
  std::chrono::steady_clock::time_point looked_at{};
  std::uint64_t taken_as = 0;

  // Looks at the holder at `now` (at most every kLetGoLook): the holding
  // word of a turn whose holder, after getting into the interpreter, sleeps
  // (it let the interpreter lock go to wait), or 0.
  std::uint64_t let_go_at(std::chrono::steady_clock::time_point now) {
    using Policy = korvex_base::async::PollPolicy;
    if (now - looked_at < Policy::kLetGoLook) return 0;
    looked_at = now;
    const std::uint64_t word = g_owner.load(std::memory_order_acquire);
    if (word == 0 || !g_turn_in_python.load(std::memory_order_acquire)) return 0;
    return thread_sleeps(static_cast<pid_t>(word & 0xffffffffu)) ? word : 0;
  }
};

// Takes over the turn held as `word`, whose holder let the interpreter lock
// go: the turn is the caller's, and the holder, once back, finishes its call
// without one. False when the holder gave the turn back, or another waiter
// took it over, first.
bool take_over(std::uint64_t word, std::uint64_t& held_as) {
  const std::uint64_t mine = owner_word();
  if (!g_owner.compare_exchange_strong(word, mine, std::memory_order_acq_rel)) return false;
  g_turn_in_python.store(false, std::memory_order_relaxed);
  g_turns.fetch_add(1, std::memory_order_relaxed);
  held_as = mine;
  // The taker leaves the polling waiters, or the line: the oldest sleeper
  // may poll in its place, to take the next let-go turn over.
  if (g_turn_sleepers.load(std::memory_order_seq_cst) != 0) {
    std::lock_guard lock(g_turn_mu);
    if (Sleeper* oldest = g_first_sleeper) {
      oldest->poll_again = true;
      oldest->cv.notify_one();
    }
  }
  return true;
}

// Under g_turn_mu: whether the oldest sleeper has seen more turns go by
// than kRoundsOverdue rounds of everyone waiting. Only while more waiters
// sleep than may poll: with fewer, the hand-over to a polling waiter, which
// is already running, is the faster one, and nobody waits many rounds.
bool overdue(const Sleeper& oldest) {
  using Policy = korvex_base::async::PollPolicy;
  const std::uint64_t sleepers = g_turn_sleepers.load(std::memory_order_relaxed);
  if (sleepers <= Policy::usable_cpus() / 2) return false;
  const std::uint64_t waiting = sleepers + g_turn_pollers.load(std::memory_order_relaxed) + 1;
  return g_turns.load(std::memory_order_relaxed) - oldest.since > kRoundsOverdue * waiting;
}

// Under g_turn_mu: takes `s` out of the line. Whenever the line is left
// without a watcher, its oldest sleeper is woken to take the watch over: the
// one woken when the watcher left may itself leave before it took the watch
// (it took the turn, or went back to polling), and without a watcher nobody
// would see that the holder let the interpreter lock go; the line would then
// wait for the holder's whole call (a close that sleeps for seconds) and take
// such turns one after another instead of side by side.
void unlink_sleeper(Sleeper& s) {
  (s.prev ? s.prev->next : g_first_sleeper) = s.next;
  (s.next ? s.next->prev : g_last_sleeper) = s.prev;
  s.prev = s.next = nullptr;
  g_turn_sleepers.fetch_sub(1, std::memory_order_relaxed);
  if (g_turn_watcher == &s) g_turn_watcher = nullptr;
  if (!g_turn_watcher && g_first_sleeper) g_first_sleeper->cv.notify_one();
}

// The waiter the next turn is reserved for polls until it is handed over,
// or until it finds the turn free and takes it (nobody held it to hand on).
// It gives the reservation up, and takes the interpreter lock as it would
// anyway, on a turn that has lasted kLongTurn inside the interpreter, or
// once it has polled twice that long in all.
bool wait_reserved(Sleeper& me, TurnWatch& watch) {
  using Policy = korvex_base::async::PollPolicy;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (unsigned i = 0;; ++i) {
    if (me.handed.load(std::memory_order_acquire)) return true;
    if (try_take_turn()) {
      Sleeper* expected = &me;
      g_reserved.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
      return true;
    }
    if ((i & 63) != 63) {
      korvex_base::cpu_relax();
      continue;
    }
    const auto now = Clock::now();
    const bool long_turn = watch.long_at(now);
    if (long_turn || now - start >= 2 * Policy::kLongTurn) {
      Sleeper* expected = &me;
      if (g_reserved.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
        if (long_turn) {
          std::lock_guard lock(g_turn_mu);
          note_long_turn(watch.seen);
        }
        return false;
      }
      // Being handed the turn this moment.
      while (!me.handed.load(std::memory_order_acquire)) korvex_base::cpu_relax();
      return true;
    }
    Policy::let_others_run();
  }
}

// How a wait for the turn ended.
enum class Waited { got, long_turn, poll_again };

// Sleeps in line until the turn is ours, a long turn was noted, or a let-go
// turn was taken over while fewer waiters poll than may (poll_again);
// `since` is the turn count when the wait began, `watch` what the caller
// saw of the turn. Every wake-up looks whether the holder let the
// interpreter lock go, and takes such a turn over; the watcher also wakes
// every kLetGoWatch to look.
Waited sleep_for_turn(std::uint64_t since, TurnWatch& watch) {
  using Policy = korvex_base::async::PollPolicy;
  using Clock = std::chrono::steady_clock;
  Sleeper me;
  me.since = since;
  std::unique_lock lock(g_turn_mu);
  me.prev = g_last_sleeper;
  (g_last_sleeper ? g_last_sleeper->next : g_first_sleeper) = &me;
  g_last_sleeper = &me;
  g_turn_sleepers.fetch_add(1, std::memory_order_seq_cst);
  Waited out = Waited::long_turn;
  for (;;) {
    if (me.reserved) {
      lock.unlock();
      return wait_reserved(me, watch) ? Waited::got : Waited::long_turn;
    }
    // Counted before looking: a turn handed on after this sees the count.
    if (try_take_turn()) {
      out = Waited::got;
      break;
    }
    if (long_turn_noted()) break;
    if (me.poll_again) {
      me.poll_again = false;
      if (g_turn_pollers.load(std::memory_order_relaxed) < Policy::usable_cpus() / 2) {
        out = Waited::poll_again;
        break;
      }
    }
    // The look reads /proc: not under the line's lock. What is handed to
    // this sleeper meanwhile stays in its flags.
    lock.unlock();
    const std::uint64_t word = watch.let_go_at(Clock::now());
    const bool took = word != 0 && take_over(word, watch.taken_as);
    lock.lock();
    if (took && me.reserved) {
      // Reserved while it looked: already out of line, and the turn it took
      // over is its own to hand on, so nobody hands it one; the
      // reservation goes.
      Sleeper* expected = &me;
      g_reserved.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
      return Waited::got;
    }
    if (took) {
      out = Waited::got;
      break;
    }
    if (me.reserved) continue;
    if (!g_turn_watcher) g_turn_watcher = &me;
    const auto woken = [&] { return me.reserved || me.called || me.poll_again || long_turn_noted(); };
    if (g_turn_watcher == &me) {
      const auto until = std::min(watch.seen_at + Policy::kLongTurn, Clock::now() + Policy::kLetGoWatch);
      if (!me.cv.wait_until(lock, until, woken) && watch.long_at(Clock::now())) {
        note_long_turn(watch.seen);
        break;
      }
    } else {
      me.cv.wait(lock, [&] { return woken() || !g_turn_watcher; });
    }
    me.called = false;
  }
  unlink_sleeper(me);
  return out;
}

// Hands the turn on: to the waiter it is reserved for, if any; otherwise to
// whoever takes it first, waking the oldest sleeper to try (or, when that
// sleeper is overdue, reserving the next turn for it).
void hand_turn_on() {
  g_turn_in_python.store(false, std::memory_order_relaxed);
  if (g_reserved.load(std::memory_order_relaxed)) {
    if (Sleeper* r = g_reserved.exchange(nullptr, std::memory_order_acq_rel)) {
      // The turn stays taken and changes hands.
      g_turns.fetch_add(1, std::memory_order_relaxed);
      r->handed.store(true, std::memory_order_release);
      return;
    }
  }
  g_turn_taken.store(false, std::memory_order_seq_cst);
  // A sleeper checks the turn after counting itself, under the lock: either
  // it sees the turn free, or this sees it counted and wakes it.
  if (g_turn_sleepers.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard lock(g_turn_mu);
  Sleeper* oldest = g_first_sleeper;
  if (!oldest) return;
  if (!g_reserved.load(std::memory_order_relaxed) && overdue(*oldest)) {
    unlink_sleeper(*oldest);
    oldest->reserved = true;
    g_reserved.store(oldest, std::memory_order_release);
  } else {
    oldest->called = true;
  }
  oldest->cv.notify_one();
}

// Waits for the turn while it keeps changing hands: polls for at most
// kTurnBudget (at most half the processors poll at once), then sleeps in
// line until a turn is handed on, and polls again when woken to take a
// let-go turn over. Takes over a turn whose holder let the interpreter lock
// go (`held_as` is then the holding word it got). Gives up, noting the turn
// as long, once one turn has lasted kLongTurn.
bool wait_for_turn(std::uint64_t seen, std::uint64_t& held_as) {
  using Policy = korvex_base::async::PollPolicy;
  using Clock = std::chrono::steady_clock;
  TurnWatch watch{seen, Clock::now()};
  for (;;) {
    if (g_turn_pollers.fetch_add(1, std::memory_order_relaxed) < Policy::usable_cpus() / 2) {
      const auto start = Clock::now();
      for (unsigned i = 0;; ++i) {
        if (try_take_turn()) {
          g_turn_pollers.fetch_sub(1, std::memory_order_relaxed);
          return true;
        }
        if ((i & 63) != 63) {
          korvex_base::cpu_relax();
          continue;
        }
        const auto now = Clock::now();
        if (watch.long_at(now)) {
          g_turn_pollers.fetch_sub(1, std::memory_order_relaxed);
          std::lock_guard lock(g_turn_mu);
          note_long_turn(watch.seen);
          return false;
        }
        if (const std::uint64_t word = watch.let_go_at(now); word != 0) {
          if (take_over(word, watch.taken_as)) {
            g_turn_pollers.fetch_sub(1, std::memory_order_relaxed);
            held_as = watch.taken_as;
            return true;
          }
        }
        if (now - start >= Policy::kTurnBudget) break;
        Policy::let_others_run();
      }
    }
    g_turn_pollers.fetch_sub(1, std::memory_order_relaxed);
    switch (sleep_for_turn(seen, watch)) {
      case Waited::got: held_as = watch.taken_as; return true;
      case Waited::long_turn: return false;
      case Waited::poll_again: break;
    }
  }
}

// Publishes the calling thread as the turn's holder.
std::uint64_t claim_turn() {
  const std::uint64_t word = owner_word();
  g_owner.store(word, std::memory_order_release);
  return word;
}

}  // namespace

PythonTurn::PythonTurn() {
  using Policy = korvex_base::async::PollPolicy;
  // A thread that already holds the lock (a run of calls) needs no turn.
  if (capi::gil_held()) return;
  if (try_take_turn()) {
    held_ = true;
    owner_ = claim_turn();
    return;
  }
  const std::uint64_t seen = g_turns.load(std::memory_order_relaxed);
  if (!Policy::enough_cpus() || Policy::off(Policy::Kind::turn) ||
      g_long_turn.load(std::memory_order_relaxed) == seen)
    return;
  std::uint64_t taken_as = 0;
  held_ = wait_for_turn(seen, taken_as);
  if (held_) owner_ = taken_as != 0 ? taken_as : claim_turn();
}

void PythonTurn::entered() {
  if (held_) g_turn_in_python.store(true, std::memory_order_release);
}

PythonTurn::~PythonTurn() {
  // A turn taken over while this thread waited with the lock let go is
  // another's now: nothing to hand on.
  std::uint64_t mine = owner_;
  if (held_ && g_owner.compare_exchange_strong(mine, 0, std::memory_order_acq_rel)) hand_turn_on();
}

namespace {

// Every shared reference alive, with the process generation it was made in:
// a forked child lets go of those its parent's threads held (see
// let_go_of_parents_shared_objects). Listed as a reference is made and off
// the list as its last holder lets go; neither happens per call.
struct SharedRef {
  PyObject* object;
  std::uint64_t generation;
  // Let go of by a forked child: its holder's release then drops nothing.
  bool let_go = false;
  SharedRef* previous = nullptr;
  SharedRef* next = nullptr;
};

struct SharedRefs {
  static std::mutex& mutex() {
    static std::mutex* mu = new std::mutex;  // never destroyed: references go after static destruction
    return *mu;
  }
  static inline SharedRef* head = nullptr;

  static SharedRef* add(PyObject* object) {
    auto* ref = new SharedRef{object, korvex::process_fork::fork_generation()};
    std::lock_guard lock(mutex());
    ref->next = head;
    if (head) head->previous = ref;
    head = ref;
    return ref;
  }

  // True where the reference is still to be dropped.
  static bool remove(SharedRef* ref) {
    bool held = false;
    {
      std::lock_guard lock(mutex());
      if (ref->previous) ref->previous->next = ref->next;
      if (ref->next) ref->next->previous = ref->previous;
      if (head == ref) head = ref->next;
      held = !ref->let_go;
    }
    delete ref;
    return held;
  }

  // A thread of the parent's may have held the list's lock as the fork came.
  static void forget_lock_in_child() { new (&mutex()) std::mutex; }
};

[[maybe_unused]] const int g_shared_refs_fork_watch = ::pthread_atfork(nullptr, nullptr, SharedRefs::forget_lock_in_child);

}  // namespace

SharedPyObject share_py_object(nb::object obj) { return share_py_object(std::move(obj), nullptr); }

SharedPyObject share_py_object(nb::object obj, std::shared_ptr<void> marker) {
  PyObject* object = obj.release().ptr();
  SharedRef* ref = SharedRefs::add(object);
  return SharedPyObject(object, [ref, marker = std::move(marker)](PyObject* released) mutable {
    if (SharedRefs::remove(ref)) release_py_object(released);
    marker.reset();
  });
}

std::vector<PyObject*> take_parents_shared_objects() {
  const std::uint64_t here = korvex::process_fork::fork_generation();
  std::vector<PyObject*> taken;
  std::lock_guard lock(SharedRefs::mutex());
  for (SharedRef* ref = SharedRefs::head; ref; ref = ref->next) {
    if (ref->generation == here || ref->let_go) continue;
    ref->let_go = true;
    taken.push_back(ref->object);
  }
  return taken;
}

namespace {

// What a traceback shows of `value`: the exception itself. Before Python
// 3.12 an exception raised from C may still be held as its bare argument (a
// dict's KeyError holds the key in a tuple), which Python turns into the
// exception only when it shows it; so does this. An argument that does not
// make the exception is shown as it is.
nb::object shown_exception(nb::handle type, nb::handle value) {
  if (!type.is_valid() || !value.is_valid() || PyObject_TypeCheck(value.ptr(), (PyTypeObject*)type.ptr()) ||
      !PyExceptionClass_Check(type.ptr())) {
    return nb::borrow(value);
  }
  PyObject* t = nb::handle(type).inc_ref().ptr();
  PyObject* v = nb::handle(value).inc_ref().ptr();
  PyObject* tb = nullptr;
  PyErr_NormalizeException(&t, &v, &tb);
  nb::object made = nb::steal(v);
  const bool same = t == type.ptr();
  Py_XDECREF(t);
  Py_XDECREF(tb);
  return same && made.is_valid() ? made : nb::borrow(value);
}

}  // namespace

std::string python_error_text(nb::python_error& e) {
  nb::handle type = e.type();
  std::string name = type.is_valid() ? text_or(PyObject_GetAttrString(type.ptr(), "__qualname__"), "Exception")
                                     : std::string("Exception");
  nb::object value = shown_exception(type, e.value());
  std::string text =
      value.is_valid() ? text_or(PyObject_Str(value.ptr()), "<exception str() failed>") : std::string();
  return name + ": " + text;
}

std::string builtin_exception_text(const nb::builtin_exception& e) {
  const char* name = "RuntimeError";
  switch (e.type()) {
    case nb::exception_type::stop_iteration: name = "StopIteration"; break;
    case nb::exception_type::index_error: name = "IndexError"; break;
    case nb::exception_type::key_error: name = "KeyError"; break;
    case nb::exception_type::value_error: name = "ValueError"; break;
    case nb::exception_type::type_error:
    case nb::exception_type::next_overload: name = "TypeError"; break;
    case nb::exception_type::buffer_error: name = "BufferError"; break;
    case nb::exception_type::import_error: name = "ImportError"; break;
    case nb::exception_type::attribute_error: name = "AttributeError"; break;
    case nb::exception_type::runtime_error: break;
  }
  return fmt::format("{}: {}", name, e.what());
}

void keep_thread_state() { thread_local KeptThreadState kept; }

std::shared_ptr<void> note_thread_hooks() {
  watch_interpreter_exit();
  if (g_hooks_let_go_at_exit || interpreter_exiting()) return nullptr;
  let_go_hooks_at_exit_once();
  // One that cannot be read counts as none set.
  PyObject* trace = threading_trace_hook();
  PyObject* profile = threading_profile_hook();
  for (PyObject** hook : {&trace, &profile}) {
    if (!*hook) {
      Py_INCREF(Py_None);
      *hook = Py_None;
    }
  }
  std::shared_ptr<NotedHooks> noted = g_current_hooks.lock();
  if (noted && noted->trace == trace && noted->profile == profile) {
    Py_DECREF(trace);
    Py_DECREF(profile);
  } else {
    auto* made = new NotedHooks{trace, profile};
    held_hooks().push_back(made);
    noted = std::shared_ptr<NotedHooks>(made, let_go_noted);
    g_current_hooks = noted;
  }
  // Every thread of the module's own looks at its next call, and takes this
  // start's hooks: a lane made before the start may have taken other hooks
  // already.
  ++g_hooks_noted;
  detail::g_thread_hooks_changes.fetch_add(1, std::memory_order_relaxed);
  // Hooks taken from threading that the program has taken away since go.
  drop_unheld_hooks(true);
  return noted;
}

void detail::follow_changed_thread_hooks() {
  t_thread_hooks_followed = g_thread_hooks_changes.load(std::memory_order_relaxed);
  // A thread Python knows has the hooks its own start gave it.
  if (!t_kept) return;
  Dropped dropped;
  put_back(*t_kept, dropped);
  // The hooks of a start the thread has not taken yet are taken; otherwise
  // (the thread only puts back what it had aside, or hooks were let go) it
  // only lets go of what nothing holds for it any more, and a hook gone
  // from its state since it took it is not set again.
  const std::shared_ptr<NotedHooks> current = g_current_hooks.lock();
  if (current && t_kept->noted_taken != g_hooks_noted) {
    take_noted(*t_kept, *current, dropped);
  } else {
    PyObject* trace = threading_trace_hook();
    PyObject* profile = threading_profile_hook();
    (void)drop_unheld(*t_kept, current.get(), trace, profile, dropped);
    dropped.add(trace);
    dropped.add(profile);
  }
  note_hooks_to_put_aside(*t_kept);
}

void detail::put_thread_hooks_aside_now() {
  t_hooks_to_put_aside = false;
  KeptHooks* kept = t_kept;
  if (!kept || kept->aside) return;
  Dropped dropped;
  for (const bool profile : {false, true}) {
    PyObject*& set = hook_of(*kept, profile);
    if (!set) continue;
    PyObject* now = own_hook(profile);
    if (now == set && set_for_this_thread(setter_of(profile), Py_None)) {
      // The thread state's reference went: `now` is the module's.
      continue;
    }
    // Code the call ran set its own since, which stays the thread's; or the
    // hook could not be taken off (an audit hook refused), and the thread
    // keeps it as it would one it set itself.
    set = nullptr;
    dropped.add(now);
  }
  kept->aside = true;
  // The next call puts them back.
  t_thread_hooks_followed = kHooksNeverFollowed;
}

AcquiredGil::AcquiredGil() : state_(PyGILState_Ensure()) {}

AcquiredGil::~AcquiredGil() { PyGILState_Release(state_); }

namespace {

// Each call inside the run still enters and takes the lock for itself.
struct HeldInterpreter {
  PythonEntry entry;
  std::optional<AcquiredGil> gil;
};

}  // namespace

std::shared_ptr<void> hold_python_for_calls() {
  auto held = std::make_shared<HeldInterpreter>();
  if (!held->entry.entered()) return nullptr;
  stop_here_if_ended_by_exit([&] {
    keep_thread_state();
    held->gil.emplace();
  });
  return held;
}

std::string PythonFailure::exception_text() const {
  if (kind == Kind::exiting) return fmt::format("RuntimeError: {}", text);
  return text;
}

}  // namespace korvex_py
