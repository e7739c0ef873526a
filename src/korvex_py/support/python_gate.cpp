// The gate into Python for the module's own threads, the thread state each
// such thread keeps, and the owning reference they may share.
#include "korvex_py/support/python_gate.hpp"

#include <atomic>
#include <cstdint>
#include <chrono>
#include <optional>
#include <utility>

#include "korvex_base/async/poll_policy.hpp"
#include "korvex_base/processor_pin.hpp"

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
    nb::gil_scoped_acquire gil;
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
// Counts the turns taken; a turn that outlasted one thread's whole budget is
// noted, and nobody polls for it again (its holder is in a long call).
std::atomic<std::uint64_t> g_turns{0};
std::atomic<std::uint64_t> g_long_turn{~std::uint64_t{0}};

// Where gathering threads take their turns: the processor the first turn
// after a pause ran on (-1: none chosen yet); until when gathering is paused,
// the last pause, the short turns in a row and the long-turn score.
using TurnClock = std::chrono::steady_clock;
std::atomic<int> g_turn_place{-1};
std::atomic<TurnClock::rep> g_gather_paused_until{0};
std::atomic<std::chrono::milliseconds::rep> g_gather_pause{0};
std::atomic<unsigned> g_short_turns{0};
std::atomic<int> g_long_score{0};

// The running threads whose last turn stayed with the turns: a lone one has
// nobody to share a processor's caches with.
std::atomic<unsigned> g_stayers{0};

// A thread's part in the gathering: whether its next turn stays with the
// turns (stay_with_turns), whether its last one did, and its pin to the
// place, kept between its turns.
struct Gathered {
  bool stay_next = false;
  bool stays = false;
  std::optional<korvex_base::ProcessorPin> pin;
  int place = -1;  // where `pin` holds the thread

  ~Gathered() { set_stays(false); }
  void set_stays(bool now) {
    if (now == stays) return;
    stays = now;
    if (now) {
      g_stayers.fetch_add(1, std::memory_order_relaxed);
    } else {
      g_stayers.fetch_sub(1, std::memory_order_relaxed);
      leave();
    }
  }
  void leave() {
    pin.reset();
    place = -1;
  }
};
thread_local Gathered t_gathered;

// Scores a gathered turn that ran from `started` to `now`: long turns coming
// too often pause the gathering (and this thread leaves the place at once),
// a steady run of short ones forgets the pauses before.
void note_gathered_turn(TurnClock::time_point started, TurnClock::time_point now) {
  using Policy = korvex_base::async::PollPolicy;
  if (now - started <= Policy::kTurnBudget) {
    if (g_long_score.load(std::memory_order_relaxed) > 0) g_long_score.fetch_sub(1, std::memory_order_relaxed);
    if (g_short_turns.fetch_add(1, std::memory_order_relaxed) + 1 == Policy::kSteadyTurns)
      g_gather_pause.store(0, std::memory_order_relaxed);
    return;
  }
  g_short_turns.store(0, std::memory_order_relaxed);
  if (g_long_score.fetch_add(Policy::kLongTurnWeight, std::memory_order_relaxed) + Policy::kLongTurnWeight <
      Policy::kLongTurnLimit)
    return;
  const auto pause =
      Policy::next_gather_pause(std::chrono::milliseconds(g_gather_pause.load(std::memory_order_relaxed)));
  g_gather_pause.store(pause.count(), std::memory_order_relaxed);
  g_gather_paused_until.store((now + pause).time_since_epoch().count(), std::memory_order_relaxed);
  g_turn_place.store(-1, std::memory_order_relaxed);
  g_long_score.store(0, std::memory_order_relaxed);
  t_gathered.leave();
}

}  // namespace

void PythonTurn::gather() {
  using Policy = korvex_base::async::PollPolicy;
  Gathered& me = t_gathered;
  me.set_stays(std::exchange(me.stay_next, false));
  if (!me.stays || !Policy::enough_cpus()) return;
  started_ = TurnClock::now();
  if (g_stayers.load(std::memory_order_relaxed) < 2 ||
      started_.time_since_epoch().count() < g_gather_paused_until.load(std::memory_order_relaxed)) {
    me.leave();
    return;
  }
  gathering_ = true;
  int place = g_turn_place.load(std::memory_order_relaxed);
  if (place < 0) {
    place = korvex_base::current_processor();
    g_turn_place.store(place, std::memory_order_relaxed);
  }
  if (me.place == place) return;
  me.leave();
  me.pin.emplace(place);
  if (me.pin->pinned()) me.place = place;
}

PythonTurn::PythonTurn() {
  using Policy = korvex_base::async::PollPolicy;
  // A thread that already holds the lock (a run of calls) needs no turn.
  if (PyGILState_Check()) return;
  if (!g_turn_taken.exchange(true, std::memory_order_acquire)) {
    held_ = true;
    g_turns.fetch_add(1, std::memory_order_relaxed);
    gather();
    return;
  }
  const std::uint64_t seen = g_turns.load(std::memory_order_relaxed);
  if (!Policy::enough_cpus() || g_long_turn.load(std::memory_order_relaxed) == seen) return;
  // At most half the processors poll for a turn at once.
  if (g_turn_pollers.fetch_add(1, std::memory_order_relaxed) >= Policy::usable_cpus() / 2) {
    g_turn_pollers.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  const auto until = std::chrono::steady_clock::now() + Policy::kTurnBudget;
  for (unsigned i = 0;; ++i) {
    if (!g_turn_taken.load(std::memory_order_relaxed) && !g_turn_taken.exchange(true, std::memory_order_acquire)) {
      held_ = true;
      g_turns.fetch_add(1, std::memory_order_relaxed);
      gather();
      break;
    }
    if ((i & 63) == 63) {
      if (std::chrono::steady_clock::now() >= until) {
        if (g_turns.load(std::memory_order_relaxed) == seen) g_long_turn.store(seen, std::memory_order_relaxed);
        break;
      }
      Policy::let_others_run();
    }
    __builtin_ia32_pause();
  }
  g_turn_pollers.fetch_sub(1, std::memory_order_relaxed);
}

PythonTurn::~PythonTurn() {
  if (!held_) return;
  if (gathering_) note_gathered_turn(started_, TurnClock::now());
  g_turn_taken.store(false, std::memory_order_release);
}

void stay_with_turns() { t_gathered.stay_next = true; }

SharedPyObject share_py_object(nb::object obj) { return SharedPyObject(obj.release().ptr(), release_py_object); }

std::string python_error_text(nb::python_error& e) {
  nb::handle type = e.type();
  std::string name = type.is_valid() ? text_or(PyObject_GetAttrString(type.ptr(), "__qualname__"), "Exception")
                                     : std::string("Exception");
  nb::handle value = e.value();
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

namespace {

// Each call inside the run still enters and takes the lock for itself.
struct HeldInterpreter {
  PythonEntry entry;
  std::optional<nb::gil_scoped_acquire> gil;
};

}  // namespace

std::shared_ptr<void> hold_python_for_calls() {
  auto held = std::make_shared<HeldInterpreter>();
  if (!held->entry.entered()) return nullptr;
  keep_thread_state();
  held->gil.emplace();
  return held;
}

std::string PythonFailure::exception_text() const {
  if (kind == Kind::exiting) return fmt::format("RuntimeError: {}", text);
  return text;
}

}  // namespace korvex_py
