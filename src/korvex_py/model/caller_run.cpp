#include "korvex_py/model/caller_run.hpp"

#include <utility>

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

}  // namespace

CallerRun::CallerRun(const korvex_base::async::CancellationToken& cancel, PredictDeadline* deadline)
    : cancel_(cancel), outer_(std::exchange(t_caller_run, this)), deadline_(deadline) {}

CallerRun::~CallerRun() {
  t_caller_run = outer_;
  if (!interrupt_ && !failure_) return;
  // What nobody raised is dropped under the lock; past the interpreter's
  // exit it is left to the process.
  auto dropped = call_python<void>([&] {
    interrupt_.reset();
    failure_.reset();
  });
  if (!dropped) {
    (void)interrupt_.release();
    (void)failure_.release();
  }
}

CallerRun* CallerRun::here() { return t_caller_run; }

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

void CallerRun::keep_interrupt(CapturedPyError interrupt) {
  interrupt_ = std::make_unique<CapturedPyError>(std::move(interrupt));
  note_interrupted();
  cancel_.cancel();
}

void CallerRun::note_interrupted() {
  if (!stopped_) stopped_ = kInterruptedText;
}

void CallerRun::note_raised(const nb::python_error& e, const std::string& text, ModelCall call) {
  if (!e.matches(PyExc_Exception)) {
    if (!interrupt_) keep_interrupt(capture(e));
    return;
  }
  if (call == ModelCall::notice) return;
  if (!failure_) failure_ = std::make_unique<ModelCallFailure>(ModelCallFailure{capture(e), text});
  if (call == ModelCall::decides && !stopped_) stopped_ = text;
}

}  // namespace korvex_py
