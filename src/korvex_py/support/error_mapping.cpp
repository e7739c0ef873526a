// Endpoint errors as Python exceptions.
#include "korvex_py/support/error_mapping.hpp"
#include "korvex_py/support/c_api.hpp"

#include <utility>

#include "korvex_py/support/exceptions.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

using korvex::error::Error;
using korvex::error::ErrorCode;

// Translates endpoint errors into Python exceptions in two steps: to_py_err picks a class and a
// message, and PyErrorSpec::raise sets the exception and throws. Keeping the steps apart lets a
// mapped error serve either as the exception raised or, for a connect timeout, as the cause of
// another.
void PyErrorSpec::raise() const { korvex_py::raise(type.ptr(), message); }

// The exception instance is built here, before raising, because a cause can only be attached to an
// existing object.
void PyErrorSpec::raise(nb::handle cause) const {
  nb::object text = check(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  nb::object error = check(capi::call_one(type.ptr(), text.ptr()));
  // borrow() adds a reference for the call to steal, leaving the caller's own count on the cause
  // unchanged.
  PyException_SetCause(error.ptr(), nb::borrow(cause).release().ptr());  // steals the cause
  PyErr_SetObject(type.ptr(), error.ptr());
  throw nb::python_error();
}

PyErrorSpec to_py_err(Error error) {
  switch (error.kind()) {
    case Error::Kind::Address: return {PyExc_ValueError, "invalid address: " + error.message()};
    case Error::Kind::Connection: return {PyExc_ConnectionError, error.message()};
    case Error::Kind::Timeout:
      return {PyExc_TimeoutError, "operation timed out after " + korvex_base::to_string(error.duration())};
    case Error::Kind::Environment: {
      const auto& env = *error.environment();
      std::string text = korvex::error::to_string(env);
      // Each branch returns, so control does not run on into the Model case. Codes without a
      // standard counterpart use EnvironmentException.
      switch (env.code) {
        case ErrorCode::Timeout: return {PyExc_TimeoutError, std::move(text)};
        case ErrorCode::InvalidAction: return {PyExc_ValueError, std::move(text)};
        case ErrorCode::Cancelled: return {PyExc_RuntimeError, std::move(text)};
        default: return {environment_exception_type(), std::move(text)};
      }
    }
    case Error::Kind::Model: return {PyExc_RuntimeError, "model error: " + error.model()->message};
    case Error::Kind::Server: return {PyExc_RuntimeError, "server error: " + error.message()};
    case Error::Kind::Internal: return {PyExc_RuntimeError, error.message()};
  }
  // Fallback for a kind that matches no case: RuntimeError with the error's general text.
  return {PyExc_RuntimeError, korvex::error::to_string(error)};
}

void raise_endpoint_error(Error error) { to_py_err(std::move(error)).raise(); }

void raise_connect_timed_out(std::string_view message, const korvex::ConnectAttempts& attempts,
                             std::string_view unanswered) {
  // Starts from the no-answer text and is replaced if a failed attempt was recorded. That failure
  // goes through to_py_err, so the cause has the class and text it would have had if raised alone.
  PyErrorSpec cause{PyExc_ConnectionError, std::string(unanswered)};
  if (auto last = korvex::last_connect_failure(attempts)) cause = to_py_err(std::move(*last));
  raise_with_cause(PyExc_TimeoutError, message, cause.type.ptr(), cause.message);
}

}  // namespace korvex_py
