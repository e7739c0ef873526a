// Conversion between metadata (infos, reset options, environment and contract
// metadata: the MetaValue tree with a key-ordered map at the top) and plain
// Python objects. Deeply nested or self-referencing input raises RecursionError.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "korvex_spaces/meta.hpp"

namespace korvex_py {

namespace nb = nanobind;

// A dict (after unwrapping) with str keys whose values convert; TypeError
// otherwise. All or nothing.
korvex_spaces::MetaMap py_any_to_meta_map(nb::handle obj);
korvex_spaces::MetaValue py_any_to_meta_value(nb::handle obj);
// An info a served environment returned: None is no info.
std::optional<korvex_spaces::MetaMap> py_info_to_meta_map(nb::handle info);

// A new dict with keys inserted in ascending key order.
nb::dict meta_map_to_pydict(const korvex_spaces::MetaMap& map);
nb::object meta_value_to_py(const korvex_spaces::MetaValue& value);

}  // namespace korvex_py
