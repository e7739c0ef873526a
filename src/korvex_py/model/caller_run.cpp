#include "korvex_py/model/caller_run.hpp"

#include <utility>

#include "korvex_py/support/python_gate.hpp"

namespace korvex_py {

namespace {

thread_local CallerRun* t_caller_run = nullptr;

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

void CallerRun::note_raised(const nb::python_error& e, const std::string& text) {
  if (e.matches(PyExc_Exception)) {
    if (failure_) return;
    nb::python_error copy(e);
    copy.restore();
    failure_ = std::make_unique<ModelCallFailure>(ModelCallFailure{CapturedPyError::fetch(), text});
    return;
  }
  if (interrupt_) return;
  nb::python_error copy(e);
  copy.restore();
  interrupt_ = std::make_unique<CapturedPyError>(CapturedPyError::fetch());
  cancel_.cancel();
}

}  // namespace korvex_py
