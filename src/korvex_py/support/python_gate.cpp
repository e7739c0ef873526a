// The gate into Python for the module's own threads, the thread state each
// such thread keeps, and the owning reference they may share.
#include "korvex_py/support/python_gate.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <chrono>
#include <optional>
#include <utility>

#include "korvex_base/async/poll_policy.hpp"
#include "korvex_base/cpu_relax.hpp"

#include <fmt/format.h>

namespace korvex_py {

namespace {

void release_py_object(PyObject* obj) {
  if (!obj || !Py_IsInitialized() || interpreter_finalizing()) return;
  if (PyGILState_Check()) {
    Py_DECREF(obj);
    return;
  }
  // Past the interpreter's exit the object is left to the process's end.
  PythonEntry entry;
  if (!entry.entered()) return;
  // The last reference may run a finaliser written in Python.
  stop_here_if_ended_by_exit([&] {
    AcquiredGil gil;
    stop_here_if_ended_by_exit([&] { Py_DECREF(obj); });
  });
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
    if (!Py_IsInitialized() || interpreter_finalizing() || PyGILState_GetThisThreadState() != nullptr) return;
    gil_ = PyGILState_Ensure();
    state_ = PyEval_SaveThread();
  }
  ~KeptThreadState() {
    if (!state_) return;
    PythonEntry entry;
    if (!entry.entered() || !Py_IsInitialized() || interpreter_finalizing()) return;
    stop_here_if_ended_by_exit([&] {
      PyEval_RestoreThread(state_);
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
// Waiters past their polling budget sleep here; a turn handed on wakes one.
// Only one sleeper at a time (the watcher) wakes on a timer, to notice a turn
// that has lasted kLongTurn; the others sleep until they are woken, so a long
// queue of lanes does not wake every kLongTurn each while turns go round.
std::mutex g_turn_mu;
std::condition_variable g_turn_cv;
std::atomic<unsigned> g_turn_sleepers{0};
bool g_turn_watched = false;  // under g_turn_mu

bool try_take_turn() {
  if (g_turn_taken.load(std::memory_order_relaxed) || g_turn_taken.exchange(true, std::memory_order_seq_cst))
    return false;
  g_turns.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool long_turn_noted() {
  return g_long_turn.load(std::memory_order_relaxed) == g_turns.load(std::memory_order_relaxed);
}

// Sleeps until the turn is ours, the watch is free to take, or a long turn
// was noted. The watcher instead sleeps until `watch_until`, and notes the
// turn as long when no turn was taken meanwhile. True when the turn is ours.
bool sleep_for_turn(std::chrono::steady_clock::time_point watch_until, std::uint64_t seen) {
  std::unique_lock lock(g_turn_mu);
  const bool watching = !g_turn_watched;
  g_turn_watched = true;
  g_turn_sleepers.fetch_add(1, std::memory_order_seq_cst);
  bool got = false;
  if (watching) {
    got = g_turn_cv.wait_until(lock, watch_until, [] { return try_take_turn(); });
    g_turn_watched = false;
    if (!got && g_turns.load(std::memory_order_relaxed) == seen) {
      g_long_turn.store(seen, std::memory_order_relaxed);
      g_turn_cv.notify_all();
    } else if (got && g_turn_sleepers.load(std::memory_order_relaxed) > 1) {
      // Another sleeper takes the watch over.
      g_turn_cv.notify_one();
    }
  } else {
    g_turn_cv.wait(lock, [&] { return (got = try_take_turn()) || !g_turn_watched || long_turn_noted(); });
  }
  g_turn_sleepers.fetch_sub(1, std::memory_order_relaxed);
  return got;
}

// Waits for the turn while it keeps changing hands: polls for at most
// kTurnBudget (at most half the processors poll at once), then sleeps until a
// turn is handed on. Gives up, noting the turn as long, once one turn has
// lasted kLongTurn.
bool wait_for_turn(std::uint64_t seen) {
  using Policy = korvex_base::async::PollPolicy;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto seen_at = start;
  bool polling = g_turn_pollers.fetch_add(1, std::memory_order_relaxed) < Policy::usable_cpus() / 2;
  if (!polling) g_turn_pollers.fetch_sub(1, std::memory_order_relaxed);
  bool got = false;
  for (unsigned i = 0;; ++i) {
    if (polling) {
      if (try_take_turn()) {
        got = true;
        break;
      }
      if ((i & 63) != 63) {
        korvex_base::cpu_relax();
        continue;
      }
    } else {
      if (sleep_for_turn(seen_at + Policy::kLongTurn, seen)) {
        got = true;
        break;
      }
      if (long_turn_noted()) break;
    }
    const auto now = Clock::now();
    const std::uint64_t turns = g_turns.load(std::memory_order_relaxed);
    if (turns != seen) {
      seen = turns;
      seen_at = now;
    } else if (now - seen_at >= Policy::kLongTurn) {
      g_long_turn.store(seen, std::memory_order_relaxed);
      break;
    }
    if (polling && now - start >= Policy::kTurnBudget) {
      polling = false;
      g_turn_pollers.fetch_sub(1, std::memory_order_relaxed);
    }
    if (polling) Policy::let_others_run();
  }
  if (polling) g_turn_pollers.fetch_sub(1, std::memory_order_relaxed);
  return got;
}

}  // namespace

PythonTurn::PythonTurn() {
  using Policy = korvex_base::async::PollPolicy;
  // A thread that already holds the lock (a run of calls) needs no turn.
  if (PyGILState_Check()) return;
  if (try_take_turn()) {
    held_ = true;
    return;
  }
  const std::uint64_t seen = g_turns.load(std::memory_order_relaxed);
  if (!Policy::enough_cpus() || Policy::off(Policy::Kind::turn) ||
      g_long_turn.load(std::memory_order_relaxed) == seen)
    return;
  held_ = wait_for_turn(seen);
}

PythonTurn::~PythonTurn() {
  if (!held_) return;
  g_turn_taken.store(false, std::memory_order_seq_cst);
  // A sleeper checks the turn after counting itself, under the lock: either
  // it sees the turn free, or this sees it counted and wakes it.
  if (g_turn_sleepers.load(std::memory_order_seq_cst) > 0) {
    std::lock_guard lock(g_turn_mu);
    g_turn_cv.notify_one();
  }
}

SharedPyObject share_py_object(nb::object obj) { return SharedPyObject(obj.release().ptr(), release_py_object); }

SharedPyObject share_py_object(nb::object obj, std::shared_ptr<void> marker) {
  if (!marker) return share_py_object(std::move(obj));
  return SharedPyObject(obj.release().ptr(), [marker = std::move(marker)](PyObject* released) mutable {
    release_py_object(released);
    marker.reset();
  });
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
