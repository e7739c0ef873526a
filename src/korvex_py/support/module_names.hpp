// The module's `__all__`: every name the registration adds, in the order it
// was added.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex_py {

namespace nb = nanobind;

// Sets `__all__` to the module's attributes in insertion order, leaving out
// what the import machinery sets (`__name__`, `__spec__`, ...) and private
// submodules. Run once, after every registration step.
void publish_registered_names(nb::module_& m);

}  // namespace korvex_py
