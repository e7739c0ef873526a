#include "korvex_py/model/predict_deadline.hpp"

#include <csignal>
#include <ctime>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "korvex_base/thread_name.hpp"
#include "korvex_py/model/caller_run.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_py/support/python_gate.hpp"

namespace korvex_py {

namespace {

// A real-time signal nothing else in the process is expected to use; the
// handler is installed only where the program left the signal alone.
int deadline_signal() { return SIGRTMAX - 2; }

// Whether the calling thread blocks `number`: the program then keeps its
// deliveries for itself (or for a sigwait of its own), and one sent to run
// the handler would stay pending, to act by the signal's default once the
// program unblocks it.
bool blocked_here(int number) {
  sigset_t mask;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0) return true;
  return sigismember(&mask, number) == 1;
}

// More rounds than there are signals: each round runs the handlers due, and
// one that raises leaves the later ones for the next round.
constexpr int kHandlerRounds = 72;

// How often a policy that swallowed the TimeoutError is interrupted again.
constexpr std::chrono::seconds kInterruptAgain{1};

bool on_main_thread() {
  nb::object threading = nb::module_::import_("threading");
  nb::object main = threading.attr("main_thread")();
  nb::object ident = main.attr("ident");
  return !ident.is_none() && nb::cast<unsigned long>(ident) == PyThread_get_thread_ident();
}

// The Python-level handler: raises only inside a predict call past its limit,
// so a signal arriving once the call has returned is dropped.
void on_deadline_signal(nb::handle, nb::handle) {
  CallerRun* run = CallerRun::here();
  PredictDeadline* deadline = run ? run->deadline() : nullptr;
  if (!deadline || !deadline->expired()) return;
  const std::string text =
      fmt::format("the policy was still running at the predict timeout ({})", deadline->limit());
  PyErr_SetString(PyExc_TimeoutError, text.c_str());
  throw nb::python_error();
}

}  // namespace

PredictDeadline::PredictDeadline(korvex_base::Duration limit)
    : limit_(limit),
      span_(std::chrono::duration_cast<Clock::duration>(limit.to_chrono())),
      thread_ident_(PyThread_get_thread_ident()),
      thread_(pthread_self()) {
  if (on_main_thread() && !blocked_here(deadline_signal())) {
    try {
      nb::object signal = nb::module_::import_("signal");
      const int number = deadline_signal();
      nb::object current = signal.attr("getsignal")(number);
      if (current.equal(signal.attr("SIG_DFL"))) {
        nb::object handler = nb::cpp_function(&on_deadline_signal);
        signal.attr("signal")(number, handler);
        previous_handler_ = std::move(current);
        handler_ = std::move(handler);
        signal_ = number;
        mark_installed();
      }
    } catch (nb::python_error&) {
      // Without the handler the deadline still reaches running Python code.
    }
  }
  watchdog_ = std::thread([this] {
    korvex_base::set_current_thread_name("korvex-predict");
    watch();
  });
}

PredictDeadline::~PredictDeadline() {
  if (auto raised = finish()) {
    try {
      raised->raise();
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("a signal handler run as the local run ended");
    }
  }
}

std::optional<CapturedPyError> PredictDeadline::finish() {
  if (finished_) return std::nullopt;
  finished_ = true;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  {
    // The watchdog may be waiting for the interpreter lock to interrupt.
    ReleasedGil unlocked;
    watchdog_.join();
  }
  if (signal_ < 0) return std::nullopt;
  // A handler the program installed during the run is the program's to keep,
  // and so is what the signal delivers from now on.
  const bool give_back = handler_still_ours();
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_);
  sigset_t before{};
  if (give_back) {
    // Held back from here on, so that no delivery lands between the last
    // check and the default's return.
    pthread_sigmask(SIG_BLOCK, &only, &before);
    // One pending on this thread (a policy that blocked the signal after the
    // watchdog sent it) or on the process.
    const timespec at_once{0, 0};
    while (sigtimedwait(&only, nullptr, &at_once) == signal_) {
    }
  }
  // The handlers of deliveries already taken in. Ours finds no call to
  // interrupt and does nothing; another (Ctrl-C's) runs here instead of at
  // Python's next check, and the first exception raised is the caller's.
  std::optional<CapturedPyError> raised;
  for (int round = 0; round < kHandlerRounds && PyErr_CheckSignals() != 0; ++round) {
    CapturedPyError e = CapturedPyError::fetch();
    if (!raised) {
      raised = std::move(e);
      continue;
    }
    try {
      e.raise();
    } catch (nb::python_error& later) {
      later.discard_as_unraisable("a signal handler run as the local run ended");
    }
  }
  if (give_back) {
    try {
      nb::module_::import_("signal").attr("signal")(signal_, previous_handler_);
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("restoring the predict deadline's signal handler");
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  return raised;
}

void PredictDeadline::begin() {
  started_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  call_.fetch_add(1, std::memory_order_release);
}

void PredictDeadline::end() {
  call_.fetch_add(1, std::memory_order_release);
  // The watchdog sets its exception under the interpreter lock, only while
  // a call runs, and this runs under it too: a call that ended without
  // meeting it (it returned from native code straight to us) leaves none
  // for the program's own code to meet later.
  if (async_set_.load(std::memory_order_relaxed) && async_set_.exchange(false)) {
    PyThreadState_SetAsyncExc(thread_ident_, nullptr);
  }
}

bool PredictDeadline::expired() const {
  const std::uint64_t call = call_.load(std::memory_order_acquire);
  if (call % 2 == 0) return false;
  const Clock::time_point started{Clock::duration(started_.load(std::memory_order_relaxed))};
  return Clock::now() - started >= span_;
}

// Sleeps a whole limit while no call runs: a call that starts meanwhile is
// due no earlier than the watchdog wakes, so nothing is paid per call but two
// stores.
void PredictDeadline::watch() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    const std::uint64_t call = call_.load(std::memory_order_acquire);
    if (call % 2 == 0) {
      changed_.wait_for(lock, span_, [&] { return stop_; });
      continue;
    }
    const Clock::time_point due = Clock::time_point(Clock::duration(started_.load(std::memory_order_relaxed))) + span_;
    if (Clock::now() < due) {
      changed_.wait_until(lock, due, [&] { return stop_; });
      continue;
    }
    if (call_.load(std::memory_order_acquire) != call) continue;
    lock.unlock();
    interrupt();
    lock.lock();
    changed_.wait_for(lock, kInterruptAgain, [&] { return stop_; });
  }
}

// The signal itself joins the set its handler runs under, where the process
// already holds it back (Python asks for no SA_NODEFER): nothing changes but
// what a query shows. Python's signal module installs every handler, its
// own or SIG_DFL or SIG_IGN, with an empty set, and a native handler is
// another function, so the mark tells without the interpreter lock whether
// ours is still the one the signal reaches.
void PredictDeadline::mark_installed() {
  struct sigaction action {};
  if (sigaction(signal_, nullptr, &action) != 0) {
    taken_over_ = true;
    return;
  }
  installed_ = action;
  sigaddset(&action.sa_mask, signal_);
  if (sigaction(signal_, &action, nullptr) != 0) taken_over_ = true;
}

bool PredictDeadline::same_function(const struct sigaction& now) const {
  const bool info = (installed_.sa_flags & SA_SIGINFO) != 0;
  if (((now.sa_flags & SA_SIGINFO) != 0) != info) return false;
  return info ? now.sa_sigaction == installed_.sa_sigaction : now.sa_handler == installed_.sa_handler;
}

bool PredictDeadline::still_marked() const {
  struct sigaction now {};
  if (sigaction(signal_, nullptr, &now) != 0) return false;
  return same_function(now) && sigismember(&now.sa_mask, signal_) == 1;
}

bool PredictDeadline::handler_still_ours() const {
  struct sigaction now {};
  if (sigaction(signal_, nullptr, &now) != 0 || !same_function(now)) return false;
  try {
    return nb::module_::import_("signal").attr("getsignal")(signal_).is(handler_);
  } catch (nb::python_error&) {
    return false;
  }
}

void PredictDeadline::interrupt() {
  if (signal_ >= 0 && !taken_over_) {
    if (still_marked()) {
      // Python runs the handler on the main thread, and a wait there ends
      // with EINTR so that it can.
      pthread_kill(thread_, signal_);
      return;
    }
    // Sent now, it would reach the program's handler, or end the process
    // where the program put the default back.
    taken_over_ = true;
  }
  (void)call_python<void>([&] {
    if (!expired()) return;
    PyThreadState_SetAsyncExc(thread_ident_, PyExc_TimeoutError);
    async_set_.store(true, std::memory_order_relaxed);
  });
}

}  // namespace korvex_py
