// The value codec between Python objects and space values: Python to value
// (with its conformance check) and value to Python, with either NumPy arrays
// or the module's own Tensor objects for array-like leaves.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvex_spaces/bytes.hpp"
#include "korvex_spaces/scalar.hpp"
#include "korvex_spaces/types.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex_py {

namespace nb = nanobind;

// The caller's choice of value representation: native values (Tensor objects
// and plain Python values, no NumPy), or NumPy arrays when NumPy imports.
struct ValueBackend {
  bool native_values = false;

  // A failed NumPy import means no NumPy, and is tried again at the next
  // array-like leaf; a successful one is kept.
  bool prefers_numpy() const;
};

// ---- Python to value ----

// The value a spec describes, without the conformance step.
korvex_spaces::SpaceValue py_any_to_space_value_unchecked(nb::handle obj, const korvex_spaces::SpaceSpec& spec,
                                                          ValueBackend backend);
// The value, checked against the spec: a hard mismatch raises ValueError with
// the SpaceError display text; a soft one is accepted.
korvex_spaces::SpaceValue py_any_to_space_value_with_backend(nb::handle obj, const korvex_spaces::SpaceSpec& spec,
                                                             ValueBackend backend);
// The bytes of an array-like leaf (Box, MultiBinary, MultiDiscrete) in the
// spec's dtype (float32 for an unspecified one).
korvex_spaces::Bytes encode_array_like_value_with_backend(nb::handle obj, const korvex_spaces::SpaceSpec& spec,
                                                          ValueBackend backend);
// Calls `use` with the buffer and shape of an exact ndarray in C order whose
// items are `dtype` in this machine's byte order, and says whether it did;
// anything else is left to the caller's general path.
bool with_same_dtype_array(nb::handle obj, korvex_spaces::DType dtype,
                           const std::function<void(korvex_spaces::ByteSpan, std::span<const Py_ssize_t>)>& use);
// A Box leaf from its bytes; ValueError "invalid box value: ..." when they do
// not fill the spec's shape.
korvex_spaces::SpaceValue box_leaf_value(korvex_spaces::Bytes bytes, const korvex_spaces::SpaceSpec& spec);
// `value` once checked against the spec, as py_any_to_space_value_with_backend
// checks it; `oversized` names a Discrete integer that was saturated.
korvex_spaces::SpaceValue conformed_value(korvex_spaces::SpaceValue value, const korvex_spaces::SpaceSpec& spec,
                                          const std::optional<std::string>& oversized = std::nullopt);
// The entry of a Python dict under a spec key; KeyError "missing dict key '{key}'".
nb::object required_dict_entry(nb::handle dict, const std::string& key);
// Appends the scalar leaves of a nested array-like object.
void flatten_scalars(nb::handle obj, std::vector<nb::object>& out);

// ---- value to Python ----

// Converts one array-like leaf (tensor, bytes or integer vector) of a spec.
using LeafConverter = std::function<nb::object(const korvex_spaces::SpaceValue&, const korvex_spaces::SpaceSpec&)>;

nb::object space_value_to_py(const korvex_spaces::SpaceValue& value, const korvex_spaces::SpaceSpec& spec,
                             const LeafConverter& leaf);
nb::object space_value_to_py_with_backend(const korvex_spaces::SpaceValue& value,
                                          const korvex_spaces::SpaceSpec& spec, ValueBackend backend);
// The walk with `array_leaf_to_py_neutral`.
nb::object space_value_to_py_neutral(const korvex_spaces::SpaceValue& value, const korvex_spaces::SpaceSpec& spec);
// A Tensor object: a Box tensor shares its storage; MultiBinary and
// MultiDiscrete leaves become tensors of the spec's dims and dtype.
nb::object array_leaf_to_py_neutral(const korvex_spaces::SpaceValue& value, const korvex_spaces::SpaceSpec& spec);
// A NumPy array (NumPy path) or Tensor (neutral path) of the spec's dims, with
// a leading axis for a whole multiple of them, flat otherwise; a Python
// scalar for a scalar space holding one element.
nb::object decode_array_like_value_with_backend(korvex_spaces::ByteSpan bytes, const korvex_spaces::SpaceSpec& spec,
                                                ValueBackend backend);
// A Tensor object over a copy of the bytes (negative dims refused).
nb::object tensor_from_array_bytes(korvex_spaces::ByteSpan bytes, const korvex_spaces::Shape& dims,
                                   korvex_spaces::DType dtype);
// Integers as elements of the dtype (float32 for unspecified); ValueError with
// the scalar error's text when one does not fit.
korvex_spaces::Bytes encode_i64_sequence_bytes(std::span<const std::int64_t> values, korvex_spaces::DType dtype);
// A decoded scalar as a Python bool, int (unsigned under uint64) or float.
nb::object scalar_to_bound(const korvex_spaces::Scalar& scalar, korvex_spaces::DType dtype);

// The spec's dims as unsigned counts (ValueError "negative shape dimension: {}")
// and their product (an overflow raises an internal error).
std::uint64_t spec_element_count(const korvex_spaces::Shape& dims);

}  // namespace korvex_py
