// The predict time limit of a local run whose model runs on the calling
// thread. The run's own timer cannot fire while the policy holds that thread,
// so a watchdog thread interrupts a policy still running at the limit by
// raising TimeoutError inside it: on the main thread through a signal
// handler installed for the run (which also ends a wait on a lock, an event
// or a sleep), else through a call queued with the interpreter, which runs
// it on the main thread at its next check; on any other thread as an
// asynchronous exception. The last two reach running Python code only, and
// a thread asleep in an asyncio loop's selector, which is woken for them. A
// policy blocked in native code that never returns to Python cannot be
// reached.
//
// A thread has one asynchronous exception, and the last setter wins: a
// program that stops a thread with one of its own must not lose it to ours.
// On the main thread ours is never set. On another it is set only where the
// thread has none pending, read from the thread's state; the stable ABI
// hides that state, and a build for it sets ours regardless (the program's
// set before ours is then lost; one set after ours still ends the run),
// except where the thread may run a trace or profile function, which ours
// could meet inside and Python take away: it is raised from a
// sys.monitoring tool of ours there instead (see arm_past). What
// is pending as a call past its limit ends is looked at: ours is dropped, the
// program's ends the run, raised as it was set; so does the program's still
// pending as the run ends (`finish`), taken there so that the run raises it.
// Met inside the policy's Python code, the program's exception, and what one
// of its signal handlers raised there, are told from the policy's own
// failure by how the interpreter raised them (program_raise), also behind
// what they broke on their way out (a lock's code), and end the run as
// Ctrl-C does (CallerRun): the call's end past its limit never stands in for
// them.
//
// The interpreter runs a queued call, and a signal handler, at any check,
// also at the first check of one of the program's handlers that it has just
// started: our TimeoutError due there would take the place of that
// handler's body or of what it raises, so it is queued again and raised past
// the handler, for up to a second past the limit (as for a trace or profile
// function): a handler still running then, stuck or spinning, gets it
// inside. A handler's frame counts as one the interpreter started for a
// delivery only where a delivery of its signal was noted (see
// watch_native_handlers), not where the policy merely calls the function.
// A call that goes on past a TimeoutError meets the next one a second after
// the last one raised, not sooner.
//
// The signal is borrowed by one rule, decided from the process's action for
// it and Python's table together, never from Python's table alone:
// - it is borrowed only where the action is the default and Python's table
//   holds the default (or our handler, left there inert by an earlier run),
//   and the thread takes it; the install is one call into the interpreter's
//   C signal module, so no Python code (and no handler due) runs between it
//   and our record of it;
// - it is sent only with the interpreter lock held (so the program cannot
//   change it through Python's signal module in between), only while our
//   handler is the one installed and the thread does not block it, and
//   tagged as ours; otherwise, and where a sent signal has not run our
//   handler within a short grace, the deadline comes as the asynchronous
//   exception;
// - at the end, of the deliveries still pending only ours are dropped, and
//   an action the program set meanwhile is never written over, not even for
//   an instant. Ours go to the thread's own queue and wait there only where
//   the thread blocked the signal before they arrived; the watchdog looks at
//   that queue after each send, and only where it did not see ours leave it
//   within the grace is the queue read at the end (what other processes, or
//   the program's kill(), sent to the process is never touched), the
//   program's deliveries in it queued again in their order, each as it was
//   sent. The kernel has no way to look into a queue without taking, nor to
//   put a delivery back in its place: where another sender fills the
//   pending-signal limit in the instant between, the program's that cannot
//   be queued again are lost, which is why the queue is read only then. A
//   delivery sent to the process reaches any thread that does not block the
//   signal (korvex's own do not): over Python's C handler, which the install
//   put in and which keeps no sender, goes one of ours that calls it for
//   ours and for what reaches the run's thread, and queues any other on the
//   run's thread as it was sent (a kill()'s code, which only a thread itself
//   may queue, as sigqueue's), pending there where the thread blocks the
//   signal; their order among themselves is not kept where several threads
//   took them at once. Putting Python's table back also writes the action, so our
//   handler leaves the table only where the action is still the one we
//   installed, or is the default or SIG_IGN (written again as it is); where
//   the program set a handler of its own natively, ours stays in the table,
//   inert outside a run. Nothing called there swallows what a signal handler
//   raises: a Ctrl-C that comes as the run ends is the caller's to raise.
//
// An asynchronous exception that a call did not meet is never cleared by
// setting a null one (CPython up to 3.12 would then keep its evaluation
// breaker set for good, and a tracer installed later would loop on it): it
// is taken by running a little Python on the calling thread, where the
// interpreter raises it and unsets its flag itself.
//
// A process forked during the run (by the policy, or by another thread of
// the program) is not part of it: it gets the signal back as the program
// had it before the run, as it starts, and no TimeoutError of the run is
// raised in it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include "korvex_base/duration.hpp"
#include "korvex_py/env_client/blocking_call.hpp"

namespace korvex_py {

namespace nb = nanobind;

class PredictDeadline {
 public:
  // For the calling thread, which holds the interpreter lock. On the main
  // thread, the deadline's signal gets its handler until `finish`, unless
  // the program handles or ignores that signal itself or blocks it there.
  // Raises what a signal handler due before the run raises (a Ctrl-C that
  // came as the run was being set up); nothing is borrowed then.
  // `interrupt_after_install` (a test's): SIGINT is sent to the thread right
  // after the install, as a Ctrl-C landing there would be.
  explicit PredictDeadline(korvex_base::Duration limit, bool interrupt_after_install = false);
  // Interpreter lock held: `finish`, where the run did not; an exception a
  // signal handler raises there is reported as unraisable.
  ~PredictDeadline();
  PredictDeadline(const PredictDeadline&) = delete;
  PredictDeadline& operator=(const PredictDeadline&) = delete;

  // Interpreter lock held, on the calling thread, once the run has ended:
  // stops the watchdog and gives the signal back (see above). A delivery we
  // sent still pending (the thread blocked the signal) is dropped first, and the note Python keeps of one
  // whose handler has not run yet is taken (run against the default, it
  // would print "Signal N ignored due to race condition"): the signal
  // handlers due run here, and the program's asynchronous exception still
  // pending for the thread is taken. The first exception raised so (a
  // Ctrl-C that came as the run ended, the program stopping the thread), if
  // any; later ones are reported as unraisable. Also where the run has no
  // signal borrowed.
  std::optional<CapturedPyError> finish();

  // A predict call starts, and ends, on the calling thread; it ends with
  // the interpreter lock held.
  void begin();
  void end();

  // Whether a predict call is running past the limit.
  bool expired() const;

  // Interpreter lock held, on the calling thread: our handler runs; it
  // raises when `expired`, unless the interrupt queued for the same round
  // has raised already, so that the call meets one TimeoutError, not two.
  void handler_ran();
  // Interpreter lock held, on the main thread: an interrupt the watchdog
  // queued runs. -1 with TimeoutError set where the call of the watchdog's
  // latest round still runs past the limit and nothing raised for the round
  // yet.
  int queued_interrupt_ran();

  const korvex_base::Duration& limit() const { return limit_; }

  // Interpreter lock held: a new TimeoutError for the deadline, with its
  // text, kept as one the deadline raised. The run's deadline makes every
  // TimeoutError it raises, on any thread (the one set asynchronously too),
  // so that only those count as the deadline's: a TimeoutError of the
  // policy's own (asyncio's timeouts raise the built-in one) never does.
  nb::object new_timeout();
  // Interpreter lock held: whether `exception` is one the deadline raised
  // for this run (any of them, however many a call went on past).
  bool raised_by_deadline(nb::handle exception) const;

#if !defined(Py_LIMITED_API)
  // Interpreter lock held, on the calling thread: the program's trace
  // (`profile` false) or profile function this run's guard stands in for,
  // or null.
  Py_tracefunc hook_under_guard(bool profile) const { return profile ? profile_under_guard_ : trace_under_guard_; }
  // Interpreter lock held, on the calling thread: whether the deadline's
  // TimeoutError waits for the trace or profile function that was running
  // when it came (then it is the guard's to set, once the function it is
  // called for has returned); once.
  bool take_owed_to_guard() { return std::exchange(owed_to_guard_, false); }
#endif
#if defined(Py_LIMITED_API)
  // Interpreter lock held, on any thread: the code armed by `arm_past`
  // runs on it. On the calling thread, back from the trace or profile
  // function it was found in, the deadline's TimeoutError, where the call
  // still runs past the limit and none was raised for the round.
  void past_hook_met();
#endif
  // The run the calling thread drove before this one, if any.
  PredictDeadline* outer() const { return outer_; }

  // Interpreter lock held, on the main thread, as the run starts and ends
  // (and in a process forked meanwhile, which is not part of the run): the
  // deliveries of the signals the program handles are noted, over Python's C
  // handler, which is called on (see program_raise's
  // signals_with_native_handlers and g_handler_delivered); ours goes in only over
  // Python's own, never over a native handler of the program's (which may
  // chain to ours). At the end Python's handler is put back where ours is
  // still there, under the flags and mask the action has then.
  void unwatch_native_handlers();

  // Interpreter lock held, in a process forked while the signal was
  // borrowed (Python's hooks run there first): the child is the program's,
  // not the run's, and gets the signal back as the program had it before
  // the run; nothing of the run's deadline acts in it.
  void give_back_in_child();

 private:
  // Whether this is a process forked while the run went on.
  bool forked_away() const;
  // Interpreter lock held: whether the exception pending is one the
  // deadline raised; leaves it pending.
  bool pending_raised_by_deadline() const;

  using Clock = std::chrono::steady_clock;

  void watch();
  // Right after Python's handler went in for the borrowed `number`: ours,
  // calling it, goes in over it (see on_deadline_delivery).
  void wrap_python_handler(int number);
  // Interpreter lock taken here. Returns whether the signal was sent;
  // `too_soon` where a TimeoutError was raised in the call less than a
  // second ago (nothing is done then).
  bool interrupt(std::uint64_t call, bool& too_soon);
  // Interpreter lock held: TimeoutError for `call`, if it still runs past
  // the limit, without the signal: queued with the interpreter on the main
  // thread, else asynchronous where the thread has none pending
  // (`set_asynchronously`); an asyncio loop the thread sleeps in is woken
  // to meet it.
  void interrupt_asynchronously(std::uint64_t call);
  void set_asynchronously();
  // Interpreter lock held, on the calling thread, no exception set: takes
  // what is pending asynchronously, dropping our TimeoutError where
  // `ours_set`. Anything else raised goes to `raised` (an exception set
  // pending), told whether it is an asynchronous one (the program's) or
  // what a signal handler due raised.
  template <typename Raised>
  void take_async(bool ours_set, Raised&& raised);
  // Interpreter lock held, on the main thread, in our handler or our queued
  // call: where one of the program's signal handlers is running there, the
  // TimeoutError is queued again with the interpreter, to be raised past it.
  bool defer_past_handler();
  void watch_native_handlers();  // see unwatch_native_handlers
  // Interpreter lock held, off the main thread: the thread's trace and
  // profile functions are called through our guard from here on (see
  // guarded_trace), until `unguard_hooks`, on the calling thread.
  void guard_hooks();
  void unguard_hooks();
#if defined(Py_LIMITED_API)
  // Interpreter lock held, off the calling thread: the code of `start` (the
  // frame the thread runs, or the one a trace or profile function it is
  // inside reports on) and of the frames below it, and the entry of any
  // function, are watched with a sys.monitoring tool of ours, whose callback
  // raises the TimeoutError on the calling thread (past_hook_met): the
  // interpreter calls it in none of the program's trace or profile functions
  // or tools' callbacks. `disarm` stops watching, as the call ends or the
  // TimeoutError is set otherwise, and frees the tool id only where it is
  // still ours (the program may have freed it and taken it for itself).
  void arm_past(nb::handle start);
  void disarm();
  bool tool_still_ours() const;
  // Interpreter lock held: whether the calling thread may have a trace or
  // profile function (one it had as the call began, a local trace function
  // on a frame it runs, or any thread one), or the program a sys.monitoring
  // tool.
  bool hooks_around() const;
  // Interpreter lock held, off the calling thread, no monitoring tool in
  // use: whether the interpreter instruments the code it runs (a thread
  // has a trace or profile function).
  bool code_instrumented_here() const;
#endif
  // Interpreter lock held: whether the deadline's TimeoutError still waits
  // for a trace or profile function of the program's running on the calling
  // thread; one still running a second past the limit (a debugger at its
  // prompt) is where it is raised, as before.
  bool waits_for_hook(PyThreadState* state) const;
  // Interpreter lock held, on the calling thread, once the watchdog is
  // joined: the program's asynchronous exception still pending for the
  // thread is taken, kept as what the run raises (see `finish`).
  void take_programs_pending();
  // Interpreter lock held, on the calling thread, with the signal blocked
  // there: drops the deliveries we sent still waiting in the thread's own
  // queue; the program's there go back as they were sent.
  void drop_ours_stuck();
  // Interpreter lock held, on the calling thread: TimeoutError, marking the
  // round as raised.
  [[noreturn]] void raise_timeout();
  // Interpreter lock held: whether our handler is the one the signal runs,
  // in the process's action and in Python's table.
  bool handler_installed();
  bool ours(const struct sigaction& action) const;
  // Interpreter lock held, on the calling thread: the signal handlers due
  // run, what they raise is kept (the first for the caller).
  void run_due_handlers();
  void keep_raised();
  // Makes `call` (which raises only what a signal handler due raised) until
  // it returns, keeping each such exception as `run_due_handlers` does.
  template <typename Call>
  void call_keeping_raised(Call&& call);

  const korvex_base::Duration limit_;
  const Clock::duration span_;
  unsigned long thread_ident_;
  pthread_t thread_;
  // The deadline the calling thread had before this run's (a run inside a
  // model call of another), its own again once this one finishes.
  PredictDeadline* outer_;
  // The TimeoutErrors raised for the run that something besides this list
  // still holds, the latest last; under the interpreter lock, let go as the
  // run finishes.
  std::vector<nb::object> timeouts_;
  bool main_thread_ = false;
#if !defined(Py_LIMITED_API)
  // The calling thread's, read for the asynchronous exception it has
  // pending, under the interpreter lock.
  PyThreadState* thread_state_ = nullptr;
#endif
  pid_t thread_id_ = 0;
  int signal_ = -1;  // the signal whose handler we installed, or -1
  nb::object handler_;             // ours, as Python's table holds it
  nb::object table_before_;        // what Python's table held before (the default, or ours left inert)
  std::uint64_t generation_ = 0;   // the process generation the run is in
  // The interpreter's C signal module's, taken when the handler was
  // installed: calling them runs no Python code.
  nb::object getsignal_;
  nb::object set_signal_;
  nb::object default_;
  nb::object ignore_;
  struct sigaction installed_ {};  // the process's action for the signal once ours was in
  // The signals whose deliveries are watched, each with the action Python
  // had for it before, where ours went in over it; and whether the run
  // watches (a delivery that a handler of the program's passes on to ours
  // is noted too).
  std::vector<std::pair<int, struct sigaction>> watched_;
  bool watching_ = false;
  // The program took the signal over during the run: it is sent no more,
  // and the deadline comes as on any other thread. The watchdog's own,
  // under the interpreter lock.
  bool taken_over_ = false;
  // A delivery it sent was not seen gone from the thread's queue within the
  // grace: it may still wait there (read once the watchdog is joined).
  bool maybe_stuck_ = false;
  // The call of the watchdog's latest round of interrupts (the signal, then
  // an interrupt queued with the interpreter), and whether a TimeoutError was
  // raised for the round on the calling thread; under the interpreter lock.
  std::uint64_t round_call_ = 0;
  bool round_raised_ = false;
  bool finished_ = false;
  std::optional<CapturedPyError> raised_;  // by signal handlers run in `finish`
  // Where `defer_past_handler` last found a handler of the program's
  // running: the frame (by address) and its instruction.
  PyObject* deferred_frame_ = nullptr;
  long deferred_at_ = -1;
  // The watchdog acted for the current call (it ran past its limit), and
  // set an asynchronous TimeoutError for the calling thread; set and cleared
  // with the interpreter lock held.
  std::atomic<bool> acted_{false};
#if !defined(Py_LIMITED_API)
  // What our guard stands in for in the thread's trace and profile slots.
  Py_tracefunc trace_under_guard_ = nullptr;
  Py_tracefunc profile_under_guard_ = nullptr;
  bool owed_to_guard_ = false;
#endif
  std::atomic<bool> async_set_{false};
  // The thread was found inside a trace or profile function, with nothing
  // set for it, or the code it runs is watched for it: the watchdog looks
  // again in this many milliseconds (the stable ABI's build), 0 for none.
  std::atomic<long> look_again_in_{0};
#if defined(Py_LIMITED_API)
  std::vector<nb::object> armed_;
  int armed_tool_ = -1;
  nb::object armed_callback_;
  Clock::time_point armed_at_{};
  Clock::duration armed_for_{};
  // The calling thread had a trace or profile function as the latest call
  // began (read off the main thread only).
  std::atomic<bool> hooked_{false};
  nb::object gettrace_;
  nb::object getprofile_;
#endif
  // Counts our handler's runs: a sent signal whose handler has not run
  // within the grace did not reach the call.
  std::atomic<std::uint64_t> handled_{0};

  // Odd while a call runs; bumped at each start and end.
  std::atomic<std::uint64_t> call_{0};
  std::atomic<Clock::rep> started_{0};
  // When the latest TimeoutError was made for a call, and for which.
  std::atomic<Clock::rep> last_raised_{0};
  std::atomic<std::uint64_t> last_raised_call_{0};

  std::mutex mu_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::thread watchdog_;
};

// Marks one predict call on the calling thread of a local run, if it is one.
class PredictCallScope {
 public:
  explicit PredictCallScope(PredictDeadline* deadline) : deadline_(deadline) {
    if (deadline_) deadline_->begin();
  }
  ~PredictCallScope() {
    if (deadline_) deadline_->end();
  }
  PredictCallScope(const PredictCallScope&) = delete;
  PredictCallScope& operator=(const PredictCallScope&) = delete;

 private:
  PredictDeadline* deadline_;
};

}  // namespace korvex_py
