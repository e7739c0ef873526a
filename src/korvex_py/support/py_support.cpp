// Shared raising, naming and nesting helpers of the bindings.
#include "korvex_py/support/py_support.hpp"
#include "korvex_py/support/c_api.hpp"

#include <atomic>
#include <string>

namespace korvex_py {

void raise(PyObject* type, std::string_view message) {
  nb::object text = nb::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text.is_valid()) throw nb::python_error();
  PyErr_SetObject(type, text.ptr());
  throw nb::python_error();
}

void raise_with_cause(PyObject* type, std::string_view message, PyObject* cause_type, std::string_view cause) {
  auto make = [](PyObject* t, std::string_view text) {
    nb::object arg = check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    return check(capi::call_one(t, arg.ptr()));
  };
  nb::object error = make(type, message);
  nb::object reason = make(cause_type, cause);
  PyException_SetCause(error.ptr(), reason.release().ptr());  // steals the cause
  PyErr_SetObject(type, error.ptr());
  throw nb::python_error();
}

void throw_pending() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "internal error: no exception was set");
  throw nb::python_error();
}

nb::object check(PyObject* result) {
  if (!result) throw_pending();
  return nb::steal(result);
}

std::string py_type_name(nb::handle obj) {
  nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
  PyObject* name = PyObject_GetAttrString(type.ptr(), "__name__");
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  nb::object owned = nb::steal(name);
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (!text) {
    PyErr_Clear();
    return "object";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

void raise_not_instance(nb::handle obj, std::string_view expected) {
  std::string message = "'" + py_type_name(obj) + "' object is not an instance of '" + std::string(expected) + "'";
  raise_type_error(message);
}

bool has_attr(nb::handle obj, const char* name) {
  // Looked up without raising: a missing attribute on the step path would
  // otherwise build and format an AttributeError only to clear it.
  nb::object key = check(PyUnicode_InternFromString(name));
  PyObject* value = nullptr;
  const int found = capi::optional_attr(obj.ptr(), key.ptr(), &value);
  if (found < 0) throw nb::python_error();
  Py_XDECREF(value);
  return found == 1;
}

nb::object call_method0(nb::handle obj, const char* name) {
  nb::object method = check(PyObject_GetAttrString(obj.ptr(), name));
  return check(PyObject_CallNoArgs(method.ptr()));
}

void rethrow_with_param_note(nb::python_error& e, std::string_view param) {
  e.restore();
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value) {
    std::string note = "while processing '" + std::string(param) + "'";
    PyObject* result =
        PyObject_CallMethod(value, "add_note", "s#", note.data(), static_cast<Py_ssize_t>(note.size()));
    if (result) {
      Py_DECREF(result);
    } else {
      // Interpreters without add_note: keep the note in __notes__ directly.
      PyErr_Clear();
      PyObject* notes = PyList_New(0);
      PyObject* text = PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size()));
      if (!notes || !text || PyList_Append(notes, text) != 0 || PyObject_SetAttrString(value, "__notes__", notes) != 0)
        PyErr_Clear();
      Py_XDECREF(text);
      Py_XDECREF(notes);
    }
  }
  PyErr_Restore(type, value, traceback);
  throw nb::python_error();
}

namespace {
thread_local int nesting_depth = 0;
}

NestingGuard::NestingGuard(const char* where) {
  if (nesting_depth >= kMaxDepth) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    throw nb::python_error();
  }
  if (Py_EnterRecursiveCall(where) != 0) throw nb::python_error();
  ++nesting_depth;
}

NestingGuard::~NestingGuard() {
  --nesting_depth;
  Py_LeaveRecursiveCall();
}

nb::object import_module(const char* name) { return check(PyImport_ImportModule(name)); }

PyObject* numpy_module_or_null() {
  // Imported once and kept for the life of the process; until an import
  // succeeds every call tries again. Two threads may both import; either
  // answer is the same module.
  static std::atomic<PyObject*> module{nullptr};
  if (PyObject* known = module.load(std::memory_order_acquire)) return known;
  PyObject* found = PyImport_ImportModule("numpy");
  if (!found) return nullptr;
  PyObject* expected = nullptr;
  if (!module.compare_exchange_strong(expected, found, std::memory_order_acq_rel)) {
    Py_DECREF(found);
    return expected;
  }
  return found;
}

nb::object numpy_module() {
  if (PyObject* numpy = numpy_module_or_null()) return nb::borrow(numpy);
  throw_pending();
}

#if !defined(Py_LIMITED_API)
OwnCodeUntraced::OwnCodeUntraced() : state_(PyThreadState_Get()) {
#if PY_VERSION_HEX >= 0x030B0000
  PyThreadState_EnterTracing(state_);
#else
  ++state_->tracing;
  state_->cframe->use_tracing = 0;
#endif
}

OwnCodeUntraced::~OwnCodeUntraced() {
#if PY_VERSION_HEX >= 0x030B0000
  PyThreadState_LeaveTracing(state_);
#else
  // As the interpreter leaves a trace function of its own.
  state_->cframe->use_tracing = state_->c_tracefunc != nullptr || state_->c_profilefunc != nullptr;
  --state_->tracing;
#endif
}
#else
}  // namespace korvex_py

// Outside the stable ABI's list, but exported by every interpreter from 3.11
// on; weak, so a build where one is gone loads and holds nothing off.
extern "C" {
PyAPI_FUNC(void) PyThreadState_EnterTracing(PyThreadState*) __attribute__((weak));
PyAPI_FUNC(void) PyThreadState_LeaveTracing(PyThreadState*) __attribute__((weak));
}

namespace korvex_py {

OwnCodeUntraced::OwnCodeUntraced() {
  if (PyThreadState_EnterTracing && PyThreadState_LeaveTracing) {
    state_ = PyThreadState_Get();
    PyThreadState_EnterTracing(state_);
  }
}

OwnCodeUntraced::~OwnCodeUntraced() {
  if (state_) PyThreadState_LeaveTracing(state_);
}
#endif

}  // namespace korvex_py
