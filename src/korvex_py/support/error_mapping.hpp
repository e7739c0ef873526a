// The one mapping from endpoint errors to Python exceptions, used wherever a
// client, model-client, model or server operation returns to Python.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "korvex/connect_attempts.hpp"
#include "korvex/error.hpp"

namespace korvex_py {

namespace nb = nanobind;

// An exception to raise: its class and its single str argument. The
// exception object is made only when it is raised.
struct PyErrorSpec {
  nb::handle type;
  std::string message;

  // Sets the exception as the pending one and throws it to nanobind.
  [[noreturn]] void raise() const;
  // The same with `cause` as its __cause__ (the exception that led to it,
  // whose traceback then shows above it).
  [[noreturn]] void raise(nb::handle cause) const;
};

// Address ValueError "invalid address: {}", Connection ConnectionError,
// Timeout TimeoutError "operation timed out after {duration}", Environment
// "[{CODE}] {message}" as TimeoutError (TIMEOUT), ValueError
// (INVALID_ACTION), RuntimeError (CANCELLED) or EnvironmentException (every
// other code), Model RuntimeError "model error: {}", Server RuntimeError
// "server error: {}", Internal RuntimeError with the text.
PyErrorSpec to_py_err(korvex::error::Error error);

// to_py_err(error).raise().
[[noreturn]] void raise_endpoint_error(korvex::error::Error error);

// TimeoutError `message` for a connect whose time ran out while it kept
// trying. Its __cause__ is the last failed attempt as that failure alone
// raises it (ConnectionError naming the address and the reason: connection
// refused, no such socket file) or, when no attempt failed (a peer took the
// connection and never answered), ConnectionError `unanswered`.
[[noreturn]] void raise_connect_timed_out(std::string_view message, const korvex::ConnectAttempts& attempts,
                                          std::string_view unanswered);

}  // namespace korvex_py
