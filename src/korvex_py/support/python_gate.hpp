// The one way a thread of the module's own (a runtime, lane or blocking-pool
// thread) calls into Python: take the interpreter lock for that call alone,
// run it, turn whatever it throws into a failure text by one rule, stay out
// of an interpreter that is exiting, and never come back into the module in
// a process forked inside the call. Beside it, the owning reference any such
// thread may hold and drop.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_py/support/forked_child.hpp"
#include "korvex_py/support/interpreter_exit.hpp"

namespace korvex_py {

namespace nb = nanobind;

// A strong Python reference that any thread may hold and drop: the last
// holder releases it under the interpreter lock (never while the interpreter
// is shutting down, when the reference is left to the process).
using SharedPyObject = std::shared_ptr<PyObject>;
SharedPyObject share_py_object(nb::object obj);
// The same, holding `marker` (a LetGoWatch's) until the reference is let go.
SharedPyObject share_py_object(nb::object obj, std::shared_ptr<void> marker);

// In a forked child (interpreter lock held): the references shared by the
// processes it was forked from, which their threads held (a served model's
// callables, a served environment) and which nothing in the child will ever
// drop, each handed over once to the caller to drop; their holders' own
// release drops nothing after.
std::vector<PyObject*> take_parents_shared_objects();

// The exception as the last line of a traceback shows it: the type's
// qualified name, ": " and its str() ("<exception str() failed>" when str()
// raises). Needs the interpreter lock.
std::string python_error_text(nb::python_error& e);

// nanobind's own conversion failures, shown as Python shows the exception
// they become ("TypeError: ...").
std::string builtin_exception_text(const nb::builtin_exception& e);

// Gives the calling thread (never one that holds the interpreter lock) a
// Python thread state of its own that lives as long as the thread, so every
// later call only takes and releases the lock instead of creating and
// destroying a thread state each time. A thread Python already knows is left
// as it is.
void keep_thread_state();

// The trace and profile functions the program set through `threading`
// (threading.settrace, threading.setprofile: what coverage tools and
// profilers use to follow a program's threads). A server's threads (its
// lanes, the model's call pool) run under those set when the server starts,
// as threads `threading` started then would: called, interpreter lock held,
// wherever the module starts serving, this notes them, and each thread of
// the module's own takes them at its first call after that (a thread that
// outlives one server, a shared pool's, runs a later server's calls under
// the later one's), once: one that Python took away on the thread as it
// raised stays away there, as on a thread threading starts. The result holds them while the server serves: the last
// holder of hooks gone, every thread of the module's own that took them lets
// them go, so that hooks the program has taken away keep nothing alive once
// the work started under them has ended: an idle thread at once, a thread in
// a call at its end. The interpreter's exit lets go of all of them. A thread
// of the module's own that first calls Python while nothing started under
// noted hooks runs takes threading's hooks as they are then, and lets them
// go once the program took them away and a server starts or ends, or at the
// exit. Null once the interpreter is exiting.
[[nodiscard]] std::shared_ptr<void> note_thread_hooks();

namespace detail {
// How often hooks were noted or let go, and the count the
// calling thread last followed: constinit, so read with no thread-local
// initialisation to call.
extern constinit std::atomic<std::uint64_t> g_thread_hooks_changes;
extern constinit thread_local std::uint64_t t_thread_hooks_followed;
// A count never reached: the calling thread looks at its next call.
inline constexpr std::uint64_t kHooksNeverFollowed = ~std::uint64_t{0};
// Whether the calling thread's state has hooks set that it puts aside as its
// call ends (where no thread may set another's hooks).
extern constinit thread_local bool t_hooks_to_put_aside;
void follow_changed_thread_hooks();
void put_thread_hooks_aside_now();
}  // namespace detail

// Interpreter lock held: a thread of the module's own that keeps its thread
// state takes the hooks last noted, when hooks were noted or let go since it
// last looked.
// A counter's compare on every call; Python only once they changed.
inline void follow_thread_hooks() {
  if (detail::g_thread_hooks_changes.load(std::memory_order_relaxed) != detail::t_thread_hooks_followed)
    detail::follow_changed_thread_hooks();
}

// Interpreter lock held, as a call of a thread of the module's own ends:
// where no thread may set another's hooks (the stable ABI, 3.13 on), the
// thread takes the hooks it runs under off its state and the module holds
// them until its next call, so that letting them go never waits for a call
// that may not come. The hooks noted or let go during the call are followed
// first. Nothing to do (a flag's test) where the thread runs under none.
inline void put_thread_hooks_aside() {
  if (!detail::t_hooks_to_put_aside) return;
  follow_thread_hooks();
  if (detail::t_hooks_to_put_aside) detail::put_thread_hooks_aside_now();
}

// Why a call through the gate did not return a value.
struct PythonFailure {
  enum class Kind {
    exiting,  // refused: the interpreter is exiting; nothing ran
    python,   // the call raised a Python exception (or a nanobind conversion failure)
    native,   // the call threw a C++ exception
  };
  Kind kind;
  // exiting: "the Python interpreter is exiting"; python: "TypeError: ...";
  // native: the exception's what().
  std::string text;

  // The text as a Python exception's last traceback line would read:
  // "RuntimeError: the Python interpreter is exiting" when refused.
  std::string exception_text() const;
};

inline constexpr const char* kInterpreterExitingText = "the Python interpreter is exiting";

// Takes the interpreter lock for its lifetime, from a thread that does not
// hold it. Unlike nanobind's gil_scoped_acquire, whose constructor is
// noexcept, asking for the lock here may unwind: an interpreter that
// finalises ends a thread that asks by unwinding its stack, which
// stop_here_if_ended_by_exit catches, where a noexcept frame would end the
// process instead.
class AcquiredGil {
 public:
  AcquiredGil();
  ~AcquiredGil();
  AcquiredGil(const AcquiredGil&) = delete;
  AcquiredGil& operator=(const AcquiredGil&) = delete;

 private:
  PyGILState_STATE state_;
};

// The module's own threads take the interpreter lock one after another: a
// thread that finds another of them inside waits for its turn, polling for a
// short budget and then sleeping until the turn is handed on, instead of
// waiting inside the interpreter's lock. There, every hand-over between them
// would wake a sleeping thread (tens of microseconds, several times per step
// of a many-lane server), and a waiter would take the lock whenever the
// holder's call lets it go for a moment (a MuJoCo step), so that the holder
// must then win it back from the other waiters at every such moment. The
// turn is held for the whole call. Only an order among our own threads:
// while one turn lasts long, its waiters take the lock as they would anyway,
// so calls that let the lock go for long still run side by side. Nothing
// here changes where a thread runs: the threads that call Python keep the
// processors the process gave them, and so does whatever their calls start.
//
// A holder whose call lets the interpreter lock go to wait (a read of a
// pipe or socket: it sleeps in the kernel) holds nobody back: a waiter that
// finds it asleep takes its turn over, and the holder, once back, takes the
// interpreter lock as any thread would and finishes its call without a
// turn. A holder running native code with the lock let go is not asleep,
// nor is one waiting for a lock (a futex: most often the interpreter lock
// itself); each keeps its turn until it has lasted kLongTurn.
class PythonTurn {
 public:
  PythonTurn();
  ~PythonTurn();
  PythonTurn(const PythonTurn&) = delete;
  PythonTurn& operator=(const PythonTurn&) = delete;
  // Called once the interpreter lock is held: from here on the turn's length
  // counts towards making it a long one.
  void entered();

 private:
  bool held_ = false;
  // The holding word it got the turn as (see python_gate.cpp's g_owner).
  std::uint64_t owner_ = 0;
};

// Runs `body` (which calls Python and returns T) with the interpreter lock
// held for the whole body, from a thread that does not hold it. A thread
// still inside the body when the interpreter finalises is abandoned there,
// as a daemon thread would be (see stop_here_if_ended_by_exit); `body` wraps
// its own calls into Python code in stop_here_if_ended_by_exit for the same
// reason. In a process forked inside the body, the call never returns: it
// leaves as ForkedCall says, whatever the body was (so every callable the
// module calls, now or later, is covered).
template <typename T, typename Body>
tl::expected<T, PythonFailure> call_python(Body&& body) {
  using R = tl::expected<T, PythonFailure>;
  PythonEntry entry;
  if (!entry.entered()) return tl::unexpected(PythonFailure{PythonFailure::Kind::exiting, kInterpreterExitingText});
  ForkedCall call;
  R result = stop_here_if_ended_by_exit([&]() -> R {
    keep_thread_state();
    PythonTurn turn;
    AcquiredGil gil;
    turn.entered();
    return stop_here_if_ended_by_exit([&]() -> R {
      follow_thread_hooks();
      R outcome = [&]() -> R {
        try {
          if constexpr (std::is_void_v<T>) {
            std::forward<Body>(body)();
            return {};
          } else {
            return std::forward<Body>(body)();
          }
        } catch (nb::python_error& e) {
          call.note_raised(e);
          return tl::unexpected(PythonFailure{PythonFailure::Kind::python, python_error_text(e)});
        } catch (const nb::builtin_exception& e) {
          return tl::unexpected(PythonFailure{PythonFailure::Kind::python, builtin_exception_text(e)});
        } catch (const std::exception& e) {
          return tl::unexpected(PythonFailure{PythonFailure::Kind::native, e.what()});
        }
      }();
      put_thread_hooks_aside();
      return outcome;
    });
  });
  if (call.forked()) [[unlikely]]
    call.leave();
  return result;
}

// The interpreter lock held, from a thread that does not hold it, across a
// run of calls through the gate: each of them then costs a counter, not a
// hand-over. Null (nothing held) once the interpreter is exiting; the lock is
// given back when the last copy goes.
std::shared_ptr<void> hold_python_for_calls();

}  // namespace korvex_py
