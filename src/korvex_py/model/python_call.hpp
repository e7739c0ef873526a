// One call into Python from a thread of the model runtime: the interpreter
// lock is taken for the call alone, and a Python failure comes back as the
// endpoint's internal error carrying the exception's text ("TypeError: ...").
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <string>
#include <type_traits>

#include "korvex_py/env_server/py_environment.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_runtime/model/result.hpp"

namespace korvex_py {

template <typename T, typename Body>
korvex_runtime::model::Result<T> call_python(Body&& body) {
  using korvex::error::Error;
  PythonEntry entry;
  if (!entry.entered()) return tl::unexpected(Error::internal("RuntimeError: the Python interpreter is exiting"));
  using R = korvex_runtime::model::Result<T>;
  return stop_here_if_ended_by_exit([&]() -> R {
    detail::keep_thread_state();
    nb::gil_scoped_acquire gil;
    return stop_here_if_ended_by_exit([&]() -> R {
      try {
        if constexpr (std::is_void_v<T>) {
          body();
          return {};
        } else {
          return body();
        }
      } catch (nb::python_error& e) {
        return tl::unexpected(Error::internal(python_error_text(e)));
      } catch (const nb::builtin_exception& e) {
        return tl::unexpected(Error::internal(builtin_exception_text(e)));
      } catch (const std::exception& e) {
        return tl::unexpected(Error::internal(e.what()));
      }
    });
  });
}

}  // namespace korvex_py
