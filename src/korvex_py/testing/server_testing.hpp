// Private test entry points of the environment servers, added to the
// `_testing` submodule: fault injection for thread and lane start-up, and a
// direct drive of a vector wrapper whose call is abandoned mid-way.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex_py {

namespace nb = nanobind;

// Adds the hooks when the module has a `_testing` submodule.
void register_env_server_testing(nb::module_& m);

}  // namespace korvex_py
