// One call into the model's Python, through the binding's gate, from a
// thread of the model runtime or from a local run's calling thread: a Python
// failure comes back as the endpoint's internal error carrying the
// exception's text ("TypeError: ..."). On a local run's calling thread, what
// a signal handler raised inside the call also ends the run, and the
// exception itself is kept for the run's error to chain (CallerRun); once
// the run has stopped, no call but the close reaches Python. In a process
// the call forked, the gate never returns here (ForkedCall).
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "korvex/process_fork.hpp"
#include "korvex_py/model/caller_run.hpp"
#include "korvex_py/model/predict_deadline.hpp"
#include "korvex_py/support/python_gate.hpp"
#include "korvex_runtime/model/result.hpp"

namespace korvex_py {

template <typename T, ModelCall kCall = ModelCall::decides, typename Body>
korvex_runtime::model::Result<T> call_model_python(Body&& body) {
  CallerRun* run = CallerRun::here();
  if constexpr (kCall != ModelCall::close) {
    if (const std::string* stopped = run ? run->stopped() : nullptr) {
      if constexpr (kCall == ModelCall::notice) {
        static_assert(std::is_void_v<T>, "a notice answers nothing");
        return {};
      } else {
        return tl::unexpected(korvex::error::Error::internal(*stopped));
      }
    }
  }
  const std::uint64_t generation = korvex::process_fork::fork_generation();
  auto outcome = call_python<T>([&]() -> T {
    try {
      return std::forward<Body>(body)();
    } catch (nb::python_error& e) {
      // A process the call forked is not the run's: what it raised there is
      // the child's, and the run's state is left as the parent has it.
      if (run && korvex::process_fork::fork_generation() == generation) {
        run->note_raised(e, python_error_text(e), kCall);
      }
      throw;
    }
  });
  return std::move(outcome).map_error([](const PythonFailure& failure) {
    return korvex::error::Error::internal(failure.exception_text());
  });
}

// A predict call: on a local run's calling thread, bounded by the run's
// predict deadline.
template <typename T, typename Body>
korvex_runtime::model::Result<T> call_predict_python(Body&& body) {
  CallerRun* run = CallerRun::here();
  PredictDeadline* deadline = run ? run->deadline() : nullptr;
  return call_model_python<T>([&]() -> T {
    PredictCallScope timed(deadline);
    return std::forward<Body>(body)();
  });
}

}  // namespace korvex_py
