// Space specs rendered as plain Python dictionaries (the details of one kind,
// and the whole nested form), and random draws of a space for Python.
#pragma once

#include <nanobind/nanobind.h>

#include "korvex_py/spaces/spaces.hpp"
#include "korvex_spaces/types.hpp"

namespace korvex_py {

namespace nb = nanobind;

// "box", "discrete", "multi_binary", "multi_discrete", "text", "dict",
// "tuple"; "unknown" for an unspecified kind.
const char* kind_name(const korvex_spaces::SpaceSpec& spec);

// {"kind", "shape", "dtype", "details"}; ValueError "space spec is missing"
// for an unspecified spec, also nested.
nb::dict space_spec_to_pydict(const korvex_spaces::SpaceSpec& spec);

// The kind's details; nested specs as new SpaceSpec objects when
// `nested_objects` is set, else as their dictionary form.
nb::dict space_spec_details(const korvex_spaces::SpaceSpec& spec, bool nested_objects);

// One random value of the space as Python objects (Tensor objects for
// array-like leaves). The draw happens under the space's lock with the
// interpreter lock released; Python objects are built after the lock is
// released, so sampling never holds one lock while waiting for the other.
nb::object sample_space_value(const korvex_spaces::SpaceSpec& spec, PySpace::Rng& rng);

}  // namespace korvex_py
