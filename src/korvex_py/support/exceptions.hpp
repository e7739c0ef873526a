// The module's exception classes: KorvexException (a RuntimeError) and its two
// subclasses ProtocolException and EnvironmentException. Each class object is
// created once per process, on first use, and lives for the process.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace korvex_py {

namespace nb = nanobind;

// Borrowed references to the process-wide class objects.
nb::handle korvex_exception_type();
nb::handle protocol_exception_type();
nb::handle environment_exception_type();

// The class of internal faults (a lock left poisoned by an earlier fault):
// derived from BaseException, not Exception, so ordinary handlers do not
// swallow a broken invariant. Not a module attribute.
nb::handle internal_fault_type();
// Raises it with `message`.
[[noreturn]] void raise_internal_fault(std::string_view message);

// For a second extension built from these sources (the test module): raise
// the classes the shipped module registered, not classes of its own. Call
// before anything is raised.
void adopt_exception_types(nb::handle module);

// Adds the three classes to the module, KorvexException first.
void register_exceptions(nb::module_& m);

}  // namespace korvex_py
