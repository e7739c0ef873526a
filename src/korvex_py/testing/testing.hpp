// The private submodule `_korvex._testing`: thin entry points into the native
// conversions (metadata, values, batches, payload sizes, contracts) so the
// Python test suite can exercise them without a running server or client.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex_py {

namespace nb = nanobind;

// Adds the submodule `_testing` to the module.
void register_testing(nb::module_& m);

}  // namespace korvex_py
