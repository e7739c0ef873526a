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
  if (!interrupt_) return;
  // An interrupt nobody raised is dropped under the lock; past the
  // interpreter's exit it is left to the process.
  auto dropped = call_python<void>([&] { interrupt_.reset(); });
  if (!dropped) (void)interrupt_.release();
}

CallerRun* CallerRun::here() { return t_caller_run; }

std::optional<CapturedPyError> CallerRun::take_interrupt() {
  if (!interrupt_) return std::nullopt;
  std::optional<CapturedPyError> out(std::move(*interrupt_));
  interrupt_.reset();
  return out;
}

void CallerRun::note_raised(const nb::python_error& e) {
  if (interrupt_ || e.matches(PyExc_Exception)) return;
  nb::python_error copy(e);
  copy.restore();
  interrupt_ = std::make_unique<CapturedPyError>(CapturedPyError::fetch());
  cancel_.cancel();
}

}  // namespace korvex_py
