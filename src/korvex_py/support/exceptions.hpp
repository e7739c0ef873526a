// The module's exception classes: KorvexException (a RuntimeError) and its two
// subclasses ProtocolException and EnvironmentException. Each class object is
// created once per process, on first use, and lives for the process.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex_py {

namespace nb = nanobind;

// Borrowed references to the process-wide class objects.
nb::handle korvex_exception_type();
nb::handle protocol_exception_type();
nb::handle environment_exception_type();

// For a second extension built from these sources (the test module): raise
// the classes the shipped module registered, not classes of its own. Call
// before anything is raised.
void adopt_exception_types(nb::handle module);

// Adds the three classes to the module, KorvexException first.
void register_exceptions(nb::module_& m);

}  // namespace korvex_py
