// The module's `__all__`: every name the registration adds, in the order it
// was added; and the short names its classes go by in Python's own messages.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex_py {

namespace nb = nanobind;

// Sets `__all__` to the module's attributes in insertion order, leaving out
// what the import machinery sets (`__name__`, `__spec__`, ...) and private
// submodules. Run once, after every registration step.
void publish_registered_names(nb::module_& m);

// Python names a type in its own messages ("'Tensor' object is not
// subscriptable", "object of type 'Tensor' has no len()") by the type's
// internal name. A class made on Python 3.12 or later (the stable-ABI build)
// gets the whole dotted name, "korvex._korvex.Tensor", where 3.11's is
// "Tensor". Setting each class's `__name__` again, to the name it already
// has, makes the internal name that short one on every Python; its
// `__module__`, `__qualname__` and repr stay as they are. Run once, after
// every registration step.
void shorten_class_names(nb::module_& m);

}  // namespace korvex_py
