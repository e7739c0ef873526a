// The conversion hooks of the test module: thin entry points into the native
// conversions (metadata, values, batches, payload sizes, contracts, frames)
// so the Python test suite can exercise them without a running server or
// client.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex_py {

namespace nb = nanobind;

// Adds the hooks to the test module.
void register_testing(nb::module_& m);

}  // namespace korvex_py
