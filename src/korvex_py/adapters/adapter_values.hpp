// The converters between Python objects and the adapter layer's value tree:
// what an adapter plan reads from an observation or a model action, what it
// hands back, and what host callables receive and return. Tensors cross in
// both directions without copying their data. All need the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <set>
#include <string>

#include "korvex_adapters/apply/lookup.hpp"
#include "korvex_adapters/apply/value.hpp"
#include "korvex_adapters/path.hpp"

namespace korvex_py {

namespace nb = nanobind;

// Rows tried in order: a Tensor (storage shared), str, bytes (copied),
// exactly bool (1.0 / 0.0, before int since bool is an int), int or float (a
// 64-bit float; OverflowError for an int beyond it), dict (str keys only,
// entries ordered by key), list, tuple (a list). Anything else raises
// TypeError "unsupported adapter value type; expected Tensor, str, bytes,
// number, list, tuple, or dict". The first failure is raised as it came.
korvex_adapters::apply::Value decode_value(nb::handle obj);

// A new Python object: a Tensor over the same storage, str, bytes, float,
// list, or a dict filled in key order.
nb::object encode_value(const korvex_adapters::apply::Value& value);

// The entries of `raw_obs` (a dict) whose keys are in `keys`, converted with
// decode_value; other values are never looked at, but every key must be a
// str. TypeError for anything but a dict.
korvex_adapters::apply::ObsMap decode_referenced_obs(nb::handle raw_obs, const std::set<std::string>& keys);

// A dict from each observation key to encode_value of its value, in key
// order: the argument of a host callable.
nb::dict encode_obs_map(const korvex_adapters::apply::ObsMap& observation);

// The path's steps in order: map keys as str, tuple positions as int; the
// root is an empty list.
nb::list path_segments_to_py(const korvex_adapters::NodePath& path);

}  // namespace korvex_py
