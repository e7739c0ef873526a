// Test entry points of the adapter bindings, in the test module: the
// engine's own path from an environment observation to a model payload (the
// reference a plan handle's result is compared with), and the host-side
// transforms driven from a native thread as the model engine drives them.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex_py {

namespace nb = nanobind;

// Adds the hooks to the test module.
void register_adapters_testing(nb::module_& m);

}  // namespace korvex_py
