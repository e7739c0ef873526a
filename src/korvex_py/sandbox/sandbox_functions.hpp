// `sandbox_start_env`, `sandbox_stop_env` and `sandbox_reap_orphans`: the
// environment sandbox for Python, with the interpreter lock released while
// docker works.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex_py {

namespace nb = nanobind;

// Registers the three functions in that order.
void register_sandbox_functions(nb::module_& m);

}  // namespace korvex_py
