// The adapter constants of the module: metadata keys, the registry's role
// names, the rotation widths and the image vocabularies, and the describe
// envelope's schema version.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex_py {

namespace nb = nanobind;

// Adds the constants in their fixed order; the first failure is raised.
void register_adapter_constants(nb::module_& m);

}  // namespace korvex_py
