// Conversion between Gymnasium (or the older gym) space objects and native
// space specs, in both directions, for Box, Discrete, MultiBinary,
// MultiDiscrete, Text, Dict and Tuple spaces.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "korvex_spaces/types.hpp"

namespace korvex_py {

namespace nb = nanobind;

// The `gymnasium` module, else `gym`, else the error of importing `gym`.
nb::object import_gym();

// A spec from a SpaceSpec/Space of this module or a Gymnasium space;
// TypeError "Unsupported space type: {name}" for anything else.
korvex_spaces::SpaceSpec parse_space(nb::handle obj);

// A new Gymnasium space object for the spec.
nb::object make_space(const korvex_spaces::SpaceSpec& spec);

// Dimensions of a Python shape: a tuple item by item, anything else iterated.
std::vector<std::int64_t> extract_shape(nb::handle obj);

// A Python list of ints.
nb::list dims_to_py(const std::vector<std::int64_t>& dims);

}  // namespace korvex_py
