#include "korvex_py/model/predict_deadline.hpp"

#include <csignal>
#include <cstdio>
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
// the handler would stay pending, to act by whatever the program makes of
// the signal once it unblocks it.
bool blocked_here(int number) {
  sigset_t mask;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0) return true;
  return sigismember(&mask, number) == 1;
}

// The same for another thread of the process, read from its status (a
// hexadecimal mask whose bit n - 1 is signal n); unknown counts as blocked.
bool blocked_on(pid_t thread_id, int number) {
  const std::string path = fmt::format("/proc/self/task/{}/status", thread_id);
  std::FILE* status = std::fopen(path.c_str(), "re");
  if (!status) return true;
  bool blocked = true;
  char line[256];
  while (std::fgets(line, sizeof line, status)) {
    unsigned long long mask = 0;
    if (std::sscanf(line, "SigBlk: %llx", &mask) == 1) {
      blocked = number < 1 || number > 64 || ((mask >> (number - 1)) & 1ULL) != 0;
      break;
    }
  }
  std::fclose(status);
  return blocked;
}

bool is_default(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

// More rounds than there are signals: each round runs the handlers due, and
// one that raises leaves the later ones for the next round.
constexpr int kHandlerRounds = 72;

// How long a sent signal has to run our handler before the deadline comes
// asynchronously instead (the thread blocks the signal, or holds it in a
// handler of the program's, or the program took the signal over).
constexpr std::chrono::milliseconds kSignalGrace{50};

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
  if (PredictDeadline* deadline = run ? run->deadline() : nullptr) deadline->handler_ran();
}

}  // namespace

PredictDeadline::PredictDeadline(korvex_base::Duration limit)
    : limit_(limit),
      span_(std::chrono::duration_cast<Clock::duration>(limit.to_chrono())),
      thread_ident_(PyThread_get_thread_ident()),
      thread_(pthread_self()) {
  const int number = deadline_signal();
  struct sigaction found {};
  if (on_main_thread() && !blocked_here(number) && sigaction(number, nullptr, &found) == 0 && is_default(found)) {
    nb::object signal = nb::module_::import_("signal");
    if (signal.attr("getsignal")(number).equal(signal.attr("SIG_DFL"))) {
      nb::object handler = nb::cpp_function(&on_deadline_signal);
      // Runs the handlers due first: what one raises (a Ctrl-C that came as
      // the run was set up) is the caller's, nothing is installed, and the
      // run does not start.
      signal.attr("signal")(number, handler);
      sigaction(number, nullptr, &installed_);
      getsignal_ = signal.attr("getsignal");
      set_signal_ = signal.attr("signal");
      default_ = signal.attr("SIG_DFL");
      handler_ = std::move(handler);
      signal_ = number;
      thread_id_ = gettid();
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

void PredictDeadline::keep_raised() {
  CapturedPyError e = CapturedPyError::fetch();
  if (!raised_) {
    raised_ = std::move(e);
    return;
  }
  try {
    e.raise();
  } catch (nb::python_error& later) {
    later.discard_as_unraisable("a signal handler run as the local run ended");
  }
}

template <typename Call>
void PredictDeadline::call_keeping_raised(Call&& call) {
  for (int round = 0; round < kHandlerRounds; ++round) {
    try {
      call();
      return;
    } catch (nb::python_error& e) {
      e.restore();
      keep_raised();
    }
  }
}

void PredictDeadline::run_due_handlers() {
  for (int round = 0; round < kHandlerRounds && PyErr_CheckSignals() != 0; ++round) keep_raised();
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
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_);
  sigset_t before{};
  // Held back on this thread from here on, so that no delivery lands between
  // the check below and the default's return.
  pthread_sigmask(SIG_BLOCK, &only, &before);
  struct sigaction now {};
  const bool action_ours = sigaction(signal_, nullptr, &now) == 0 && ours(now);
  if (action_ours) {
    // One still pending on this thread (a policy that blocked the signal as
    // the watchdog sent it) or on the process: ours, sent for the run.
    const timespec at_once{0, 0};
    while (sigtimedwait(&only, nullptr, &at_once) == signal_) {
    }
  }
  // The handlers of deliveries already taken in. Ours finds no call to
  // interrupt and does nothing; another (Ctrl-C's) runs here instead of at
  // Python's next check, and the first exception raised is the caller's.
  run_due_handlers();
  // Neither call below runs Python code, but signal.signal runs the handlers
  // due first and raises what they raise, having changed nothing: that is
  // kept like the rest, and the call made again.
  bool table_ours = false;
  call_keeping_raised([&] { table_ours = getsignal_(signal_).is(handler_); });
  if (table_ours) {
    call_keeping_raised([&] { set_signal_(signal_, default_); });
    // The program set its own action natively and left Python's table with
    // ours: the table is back to the default, the action stays the program's.
    if (!action_ours) sigaction(signal_, &now, nullptr);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return std::move(raised_);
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

void PredictDeadline::handler_ran() {
  handled_.fetch_add(1, std::memory_order_release);
  if (!expired()) return;
  if (async_set_.load(std::memory_order_relaxed) && async_set_.exchange(false)) {
    PyThreadState_SetAsyncExc(thread_ident_, nullptr);
  }
  const std::string text = fmt::format("the policy was still running at the predict timeout ({})", limit_);
  PyErr_SetString(PyExc_TimeoutError, text.c_str());
  throw nb::python_error();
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
    const std::uint64_t handled = handled_.load(std::memory_order_acquire);
    lock.unlock();
    const bool sent = interrupt(call);
    lock.lock();
    std::chrono::milliseconds again = kInterruptAgain;
    if (sent) {
      if (changed_.wait_for(lock, kSignalGrace, [&] { return stop_; })) break;
      again -= kSignalGrace;
      if (call_.load(std::memory_order_acquire) == call && handled_.load(std::memory_order_acquire) == handled) {
        lock.unlock();
        (void)call_python<void>([&] { interrupt_asynchronously(call); });
        lock.lock();
      }
    }
    changed_.wait_for(lock, again, [&] { return stop_; });
  }
}

bool PredictDeadline::ours(const struct sigaction& action) const {
  const bool info = (installed_.sa_flags & SA_SIGINFO) != 0;
  if (((action.sa_flags & SA_SIGINFO) != 0) != info) return false;
  return info ? action.sa_sigaction == installed_.sa_sigaction : action.sa_handler == installed_.sa_handler;
}

bool PredictDeadline::handler_installed() {
  struct sigaction now {};
  if (sigaction(signal_, nullptr, &now) != 0 || !ours(now)) return false;
  try {
    return getsignal_(signal_).is(handler_);
  } catch (nb::python_error&) {
    // Only the main thread runs signal handlers: this one's error is the
    // lookup's own, and the signal is left alone.
    return false;
  }
}

bool PredictDeadline::interrupt(std::uint64_t call) {
  bool sent = false;
  (void)call_python<void>([&] {
    if (call_.load(std::memory_order_acquire) != call || !expired()) return;
    if (signal_ >= 0 && !taken_over_) {
      // Checked and sent with the interpreter lock held: the program changes
      // the signal through Python only with it, and the thread, once it
      // runs on, takes the delivery before anything else.
      if (!handler_installed()) {
        // Sent now, it would reach the program's handler, or end the process
        // where the program put the default back.
        taken_over_ = true;
      } else if (!blocked_on(thread_id_, signal_)) {
        // Python runs the handler on the main thread, and a wait there ends
        // with EINTR so that it can.
        sent = pthread_kill(thread_, signal_) == 0;
        if (sent) return;
      }
    }
    interrupt_asynchronously(call);
  });
  return sent;
}

void PredictDeadline::interrupt_asynchronously(std::uint64_t call) {
  if (call_.load(std::memory_order_acquire) != call || !expired()) return;
  PyThreadState_SetAsyncExc(thread_ident_, PyExc_TimeoutError);
  async_set_.store(true, std::memory_order_relaxed);
}

}  // namespace korvex_py
