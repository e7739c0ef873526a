// One call into Python from a thread of the model runtime, through the
// binding's gate: a Python failure comes back as the endpoint's internal
// error carrying the exception's text ("TypeError: ...").
#pragma once

#include <utility>

#include "korvex_py/support/python_gate.hpp"
#include "korvex_runtime/model/result.hpp"

namespace korvex_py {

template <typename T, typename Body>
korvex_runtime::model::Result<T> call_model_python(Body&& body) {
  return call_python<T>(std::forward<Body>(body)).map_error([](const PythonFailure& failure) {
    return korvex::error::Error::internal(failure.exception_text());
  });
}

}  // namespace korvex_py
