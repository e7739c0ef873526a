// The module functions that build space specs: space_spec_from_gym_space and
// the box/discrete/multi_binary/multi_discrete/text/dict/tuple builders.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex_py {

namespace nb = nanobind;

// Registers the eight functions in their fixed order.
void register_spec_functions(nb::module_& m);

}  // namespace korvex_py
