// Unwrapping of Python wrapper objects before conversion: a named tuple
// becomes its _asdict(), an object with tolist() (NumPy arrays and scalars,
// tensors of other libraries) its tolist(), an object with item() its item().
#pragma once

#include <nanobind/nanobind.h>

namespace korvex_py {

namespace nb = nanobind;

// A new reference: the unwrapped object, or `obj` itself. Errors of the
// attribute tests and of the calls are passed on.
nb::object normalize_python_wrapper(nb::handle obj);

// True/False, or a NumPy bool scalar.
bool is_bool_like(nb::handle obj);

}  // namespace korvex_py
