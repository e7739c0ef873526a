// Dtype names as Python sees them and the readers of dtype arguments: the
// strict tensor reader, the case-folding spec reader and the lenient reader
// of Gymnasium/NumPy dtype objects.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "korvex_spaces/dtype.hpp"

namespace korvex_py {

namespace nb = nanobind;
using korvex_spaces::DType;

// "uint8", "float32", ...; an unspecified dtype reads "float32".
std::string_view dtype_name(DType dtype);
// Element size with an unspecified dtype read as float32 (4 bytes).
std::size_t value_element_size(DType dtype);
// Exactly the twelve lower-case names, else ValueError "unsupported tensor dtype \"{name}\"".
DType parse_dtype_strict(std::string_view name);
// The default when no name is given; else the name after ASCII lower-casing,
// or ValueError "unsupported dtype \"{lowered}\"".
DType parse_dtype(const std::optional<std::string>& name, DType fallback);
// A dtype object's `name` (when a str) or its str(), lower-cased; unknown
// names give Unspecified.
DType extract_dtype(nb::handle obj);
// numpy.dtype(dtype_name(dtype)).
nb::object dtype_to_py(DType dtype);
// One-character buffer-protocol format code; null for Unspecified.
const char* buffer_format(DType dtype);

}  // namespace korvex_py
