// Test entry points of the environment servers, in the test module: fault
// injection for thread and lane start-up on a given server, a slowed start,
// and a direct drive of a vector wrapper whose call is abandoned mid-way.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex_py {

namespace nb = nanobind;

// Adds the hooks to the test module.
void register_env_server_testing(nb::module_& m);

}  // namespace korvex_py
