// The Python environment clients `PyEnvClient` (an endpoint serving one
// environment) and `PyVectorEnvClient` (an endpoint serving two or more
// lanes), over the shared client core.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex_py {

namespace nb = nanobind;

// Registers `PyEnvClient`, then `PyVectorEnvClient`.
void register_env_clients(nb::module_& m);

}  // namespace korvex_py
