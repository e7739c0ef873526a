#include "korvex_py/model/caller_run.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "korvex_py/model/predict_deadline.hpp"
#include "korvex_py/model/program_raise.hpp"
#include "korvex_py/support/py_support.hpp"
#include "korvex_py/support/python_gate.hpp"

namespace korvex_py {

namespace {

thread_local CallerRun* t_caller_run = nullptr;

// What a model call of an interrupted run is refused with; nobody reads it,
// since the run raises the interrupt.
constexpr const char* kInterruptedText = "the local run was interrupted";

// The pending exception, taken from a copy of `e` (which stays as it was).
CapturedPyError capture(const nb::python_error& e) {
  nb::python_error copy(e);
  copy.restore();
  return CapturedPyError::fetch();
}

// The exception object itself, its traceback with it.
CapturedPyError capture(nb::handle exception) {
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr()))), Py_NewRef(exception.ptr()),
                PyException_GetTraceback(exception.ptr()));
  return CapturedPyError::fetch();
}

// The interrupt that something raised later displaced. Where the deadline
// cannot use its signal it reaches a policy as an asynchronous exception,
// which a policy waiting on the main thread meets only once Ctrl-C has ended
// the wait: raised in the frames the KeyboardInterrupt unwinds, it takes the
// interrupt's place (and may break the code it lands in, which then raises
// something else again). So may the program's own asynchronous exception, or
// what one of its signal handlers raised: landing in a lock's or an event's
// code, it leaves that code to fail on its own. Python keeps what was
// displaced as each exception's context. An exception that is not an
// Exception behind a TimeoutError the run's deadline raised (Ctrl-C came
// first), or one raised for the program, anywhere in the chain from
// `raised`, is returned: it is what the user or the program did, so it
// wins. Any other TimeoutError (asyncio's timeouts raise the built-in one,
// having cancelled a task) is the policy's own. The walk ends at a link
// raised `from` something (`raise X from e`, `from None`): the code
// replaced what it handled on purpose, and what lies behind is that code's
// to answer for.
nb::object displaced_interrupt(nb::handle raised, const PredictDeadline* deadline) {
  nb::object current = nb::borrow(raised);
  bool timed_out = false;
  // A context chain is short; a cycle must not hold the call.
  for (int depth = 0; depth < 32 && current.is_valid() && !current.is_none(); ++depth) {
    if (deadline && deadline->raised_by_deadline(current)) timed_out = true;
    if (!PyErr_GivenExceptionMatches(current.ptr(), PyExc_Exception)) return timed_out ? current : nb::object();
    if (raised_for_program(current)) return current;
    bool replaced = false;
    if (PyObject* hidden = PyObject_GetAttrString(current.ptr(), "__suppress_context__")) {
      replaced = hidden == Py_True;
      Py_DECREF(hidden);
    } else {
      PyErr_Clear();
    }
    if (PyObject* cause = PyException_GetCause(current.ptr())) {
      replaced = replaced || cause != Py_None;
      Py_DECREF(cause);
    }
    if (replaced) return {};
    PyObject* context = PyException_GetContext(current.ptr());
    if (!context) return {};
    current = nb::steal(context);
  }
  return {};
}

// How the run's log names the callable a call of this kind ran.
std::string_view call_name(ModelCall call) {
  switch (call) {
    case ModelCall::close: return "on_close";
    case ModelCall::notice: return "on_episode_end";
    case ModelCall::decides: break;
  }
  return "the model's callable";
}

}  // namespace

CallerRun::CallerRun(const korvex_base::async::CancellationToken& cancel, PredictDeadline* deadline)
    : cancel_(cancel),
      outer_(std::exchange(t_caller_run, this)),
      deadline_(deadline) {}

CallerRun::~CallerRun() {
  t_caller_run = outer_;
  if (!interrupt_ && !failure_ && !close_failure_) return;
  // What nobody raised is dropped under the lock; past the interpreter's
  // exit it is left to the process.
  auto dropped = call_python<void>([&] {
    interrupt_.reset();
    failure_.reset();
    close_failure_.reset();
  });
  if (!dropped) {
    (void)interrupt_.release();
    (void)failure_.release();
    (void)close_failure_.release();
  }
}

CallerRun* CallerRun::here() { return t_caller_run; }

void CallerRun::forget_runs_here(CallerRun* outer) { t_caller_run = outer; }

std::optional<CapturedPyError> CallerRun::take_interrupt() {
  if (!interrupt_) return std::nullopt;
  std::optional<CapturedPyError> out(std::move(*interrupt_));
  interrupt_.reset();
  return out;
}

std::optional<ModelCallFailure> CallerRun::take_failure() {
  if (!failure_) return std::nullopt;
  std::optional<ModelCallFailure> out(std::move(*failure_));
  failure_.reset();
  return out;
}

std::optional<ModelCallFailure> CallerRun::take_close_failure() {
  if (!close_failure_) return std::nullopt;
  std::optional<ModelCallFailure> out(std::move(*close_failure_));
  close_failure_.reset();
  return out;
}

void CallerRun::keep_interrupt(CapturedPyError interrupt) {
  interrupt_ = std::make_unique<CapturedPyError>(std::move(interrupt));
  note_interrupted();
  cancel_.cancel();
}

void CallerRun::note_interrupted() {
  if (!stopped_) stopped_ = kInterruptedText;
}

void CallerRun::note_stopped_by(const nb::python_error& e) {
  if (!interrupt_) keep_interrupt(capture(e));
}

void CallerRun::note_raised(const nb::python_error& e, const std::string& text, ModelCall call) {
  if (call == ModelCall::close && !close_failure_) {
    close_failure_ = std::make_unique<ModelCallFailure>(ModelCallFailure{capture(e), text});
  }
  if (!e.matches(PyExc_Exception)) {
    if (!interrupt_) {
      CapturedPyError raised = capture(e);
      // Ctrl-C is raised inside whatever Python runs at the time, and so is
      // what the program's signal handler raises: neither is the callable's
      // doing. Anything else is, and the log says so rather than blaming a
      // signal nobody sent.
      if (!e.matches(PyExc_KeyboardInterrupt) && !raised_for_program(raised.exception()))
        exit_reason_ = fmt::format("{} raised {}", call_name(call), text);
      keep_interrupt(std::move(raised));
    }
    return;
  }
  CapturedPyError raised = capture(e);
  if (!interrupt_) {
    // Raised for the program inside the call (its asynchronous exception,
    // or its signal handler's), itself or behind what it broke: not the
    // callable's failure, whatever the class; the run stops as it does on
    // Ctrl-C and raises it as it was raised, also where the call ran past
    // its limit and the run's own timeout would otherwise stand in for it.
    nb::object interrupt = displaced_interrupt(raised.exception(), deadline_);
    if (interrupt.is_valid()) {
      keep_interrupt(capture(interrupt));
      return;
    }
  }
  if (call == ModelCall::notice) return;
  if (!failure_) failure_ = std::make_unique<ModelCallFailure>(ModelCallFailure{std::move(raised), text});
  if (call == ModelCall::decides && !stopped_) stopped_ = text;
}

}  // namespace korvex_py
