// The batched value codec: one Python value holding every lane of a vector
// environment (a dict of batches for a Dict space, a tuple of batches for a
// Tuple space, lanes along the first axis otherwise) to and from one space
// value per lane.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "korvex_py/spaces/value_codec.hpp"
#include "korvex_spaces/types.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex_py {

namespace nb = nanobind;

// `n` lane values, lane 0 first, each converted and checked by the
// single-value rules; n is never inferred from the object.
std::vector<korvex_spaces::SpaceValue> py_any_to_batched_space_values_with_backend(
    nb::handle obj, const korvex_spaces::SpaceSpec& spec, std::size_t n, ValueBackend backend);

// The lanes' values at one leaf position (borrowed) to one Python object.
using BatchedLeafConverter = std::function<nb::object(std::span<const korvex_spaces::SpaceValue* const> lanes,
                                                      const korvex_spaces::SpaceSpec& spec)>;

nb::object batched_space_values_to_py(std::span<const korvex_spaces::SpaceValue> values,
                                      const korvex_spaces::SpaceSpec& spec, const BatchedLeafConverter& leaf);
nb::object batched_space_values_to_py_with_backend(std::span<const korvex_spaces::SpaceValue> values,
                                                   const korvex_spaces::SpaceSpec& spec, ValueBackend backend);
// One Tensor with a leading lane axis for Box, MultiBinary and MultiDiscrete
// leaves (a single concatenated buffer), a list of ints for Discrete, a list
// of converted lanes for Text.
nb::object batched_leaf_neutral(std::span<const korvex_spaces::SpaceValue* const> lanes,
                                const korvex_spaces::SpaceSpec& spec);

}  // namespace korvex_py
