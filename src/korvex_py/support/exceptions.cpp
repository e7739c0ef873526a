// Exception classes of the module, created with the interpreter's own
// exception factory so they report the module "_korvex".
#include "korvex_py/support/exceptions.hpp"

#include <atomic>
#include <string_view>

namespace korvex_py {

namespace {

// Creation never waits: two threads racing on first use each create a class
// under the interpreter lock, and the first one published wins; the loser's
// object is dropped before anyone sees it.
nb::handle exception_cell(std::atomic<PyObject*>& cell, const char* name, const char* doc, PyObject* base) {
  // The acquire load pairs with the release in the exchange below, so a thread that sees the
  // pointer also sees the finished class.
  PyObject* current = cell.load(std::memory_order_acquire);
  if (current) return current;
  PyObject* created = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  // Failure to create a class ends the process, so callers never have to handle a null handle.
  if (!created) Py_FatalError("Failed to initialize new exception type.");
  PyObject* expected = nullptr;
  // When the exchange fails, it writes the winner's pointer into expected, which is then returned
  // in place of the class just made.
  if (!cell.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    Py_DECREF(created);
    return expected;
  }
  // The cell keeps the creation reference and nothing here releases it, so callers get a borrowed
  // handle that stays valid.
  return created;
}

// Each cell is null until its class is first requested or adopted, and once set it is not
// replaced.
std::atomic<PyObject*> korvex_cell{nullptr};
std::atomic<PyObject*> protocol_cell{nullptr};
std::atomic<PyObject*> environment_cell{nullptr};
std::atomic<PyObject*> internal_fault_cell{nullptr};

}  // namespace

// Deriving from RuntimeError means that `except RuntimeError` also catches this class and its
// subclasses.
nb::handle korvex_exception_type() {
  return exception_cell(korvex_cell, "_korvex.KorvexException", "Base exception for Korvex errors",
                        PyExc_RuntimeError);
}

// Asking for the base class first creates or fetches KorvexException, so the subclass is tied to
// the published one.
nb::handle protocol_exception_type() {
  return exception_cell(protocol_cell, "_korvex.ProtocolException",
                        "Protocol-level errors (generation mismatch, invalid messages)\n\n"
                        "For Python code to raise and catch; korvex itself reports such errors\n"
                        "with the standard exceptions (ConnectionError, RuntimeError).",
                        korvex_exception_type().ptr());
}

nb::handle environment_exception_type() {
  return exception_cell(environment_cell, "_korvex.EnvironmentException",
                        "Environment-level errors (from the spaces environment)\n\n"
                        "Raised when an environment endpoint reports that its environment failed\n"
                        "(it raised, crashed, is busy, not ready or closed); a timeout is a\n"
                        "TimeoutError and an invalid action a ValueError instead.",
                        korvex_exception_type().ptr());
}

// Derives from BaseException, so a general `except Exception` does not swallow it.
nb::handle internal_fault_type() {
  return exception_cell(internal_fault_cell, "_korvex.InternalFault",
                        "A broken internal invariant; not meant to be handled", PyExc_BaseException);
}

void raise_internal_fault(std::string_view message) {
  PyErr_SetObject(internal_fault_type().ptr(),
                  nb::str(message.data(), message.size()).ptr());
  throw nb::python_error();
}

// Fills empty cells with the classes a module already carries, so that later raises use those same
// objects. It has to run before the classes are first requested: a cell already set keeps its
// class. InternalFault is not adopted.
void adopt_exception_types(nb::handle module) {
  auto adopt = [&](std::atomic<PyObject*>& cell, const char* name) {
    nb::object cls = nb::getattr(module, name);
    PyObject* expected = nullptr;
    // On success the cell takes over the reference, hence the release(); otherwise cls drops it on
    // leaving the lambda.
    if (cell.compare_exchange_strong(expected, cls.ptr())) cls.release();
  };
  adopt(korvex_cell, "KorvexException");
  adopt(protocol_cell, "ProtocolException");
  adopt(environment_cell, "EnvironmentException");
}

// Exposes the very objects held in the cells, so a class caught from Python is the one raised
// here. InternalFault is not added to the module.
void register_exceptions(nb::module_& m) {
  m.attr("KorvexException") = korvex_exception_type();
  m.attr("ProtocolException") = protocol_exception_type();
  m.attr("EnvironmentException") = environment_exception_type();
}

}  // namespace korvex_py
