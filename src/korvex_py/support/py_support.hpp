// Small helpers every binding file shares: raising Python exceptions with fixed
// texts, type names for messages, exception notes, attribute tests that pass
// errors on, and the nesting guard of the recursive conversions.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <utility>

namespace korvex_py {

namespace nb = nanobind;

// Sets `type(message)` as the pending exception and throws it to nanobind.
[[noreturn]] void raise(PyObject* type, std::string_view message);
[[noreturn]] inline void raise_type_error(std::string_view m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void raise_value_error(std::string_view m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_key_error(std::string_view m) { raise(PyExc_KeyError, m); }
[[noreturn]] inline void raise_overflow_error(std::string_view m) { raise(PyExc_OverflowError, m); }
[[noreturn]] inline void raise_buffer_error(std::string_view m) { raise(PyExc_BufferError, m); }
[[noreturn]] inline void raise_runtime_error(std::string_view m) { raise(PyExc_RuntimeError, m); }
// Raises `type(message)` whose __cause__ is `cause_type(cause)`, for an
// error whose fixed text leaves out a detail the caller needs.
[[noreturn]] void raise_with_cause(PyObject* type, std::string_view message, PyObject* cause_type,
                                   std::string_view cause);

// Throws the pending Python exception; an internal RuntimeError when none is set.
[[noreturn]] void throw_pending();

// Steals a new reference from a C API call, throwing the pending exception on null.
nb::object check(PyObject* result);

// The `__name__` of the object's type ("int", "ndarray").
std::string py_type_name(nb::handle obj);

// "'{type}' object is not an instance of '{expected}'" as a TypeError.
[[noreturn]] void raise_not_instance(nb::handle obj, std::string_view expected);

// hasattr that passes on errors other than AttributeError.
bool has_attr(nb::handle obj, const char* name);

// Calls `obj.name()` with no arguments.
nb::object call_method0(nb::handle obj, const char* name);

// Re-raises `e` with the note "while processing '{param}'" added.
[[noreturn]] void rethrow_with_param_note(nb::python_error& e, std::string_view param);

// Runs `f` and, when it raises, adds the parameter note before passing the
// exception on.
template <typename F>
auto with_param_note(std::string_view param, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (nb::python_error& e) {
    rethrow_with_param_note(e, param);
  }
}

// Guards one level of a recursive conversion of Python objects. Deeply nested
// or self-referencing input raises RecursionError here instead of running the
// native stack out: the interpreter's own recursion limit applies, and a fixed
// cap holds even when a caller has raised that limit.
class NestingGuard {
 public:
  static constexpr int kMaxDepth = 500;
  explicit NestingGuard(const char* where);
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

// Calls `f(item)` for every item of an iterator, passing on the errors of
// the iteration and of `f`.
template <typename F>
void for_each_in_iterator(nb::handle iterator, F&& f) {
  while (PyObject* next = PyIter_Next(iterator.ptr())) {
    nb::object item = nb::steal(next);
    f(nb::handle(item));
  }
  if (PyErr_Occurred()) throw nb::python_error();
}

// The same over `iter(obj)`; a non-iterable object raises the interpreter's TypeError.
template <typename F>
void for_each_item(nb::handle obj, F&& f) {
  nb::object iterator = check(PyObject_GetIter(obj.ptr()));
  for_each_in_iterator(iterator, std::forward<F>(f));
}

// Imports a module by name (errors passed on).
nb::object import_module(const char* name);

// NumPy, imported on first use and then kept: the conversions ask for it on
// every step. `numpy_module_or_null` leaves the import error pending.
PyObject* numpy_module_or_null();
nb::object numpy_module();

// Interpreter lock held, for its life: the calling thread's trace and
// profile functions are not called, as while the interpreter runs one of
// them, so that korvex's own Python code (and the imports it makes) never
// shows in the program's tracer or profiler. They are called again as it
// goes, however the code in between ended, and a function the program set
// meanwhile is kept. The stable ABI's build holds them off through the
// interpreter's exported calls for it, where the interpreter has them.
class OwnCodeUntraced {
 public:
  OwnCodeUntraced();
  ~OwnCodeUntraced();
  OwnCodeUntraced(const OwnCodeUntraced&) = delete;
  OwnCodeUntraced& operator=(const OwnCodeUntraced&) = delete;

 private:
#if !defined(Py_LIMITED_API)
  PyThreadState* state_;
#else
  PyThreadState* state_ = nullptr;
#endif
};

}  // namespace korvex_py
