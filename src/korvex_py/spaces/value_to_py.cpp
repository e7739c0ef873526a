// Space values to Python objects: the spec-driven walk with a pluggable
// array-leaf converter, the neutral converter (Tensor objects sharing the
// value's storage) and the backend converter (NumPy arrays or new Tensors).
#include <string>

#include <fmt/format.h>

#include "korvex_py/spaces/dtypes.hpp"
#include "korvex_py/spaces/tensor.hpp"
#include "korvex_py/spaces/value_codec.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

using korvex_spaces::Bytes;
using korvex_spaces::ByteSpan;
using korvex_spaces::DType;
using korvex_spaces::SpaceSpec;
using korvex_spaces::SpaceType;
using korvex_spaces::SpaceValue;

namespace {

// Converts a space value to Python by walking the spec and the value side by side: the spec picks
// the case, and a value of another kind raises TypeError. Scalars, dicts and tuples are built in
// the walk itself, which recurses for nested spaces, while Box, MultiBinary and MultiDiscrete
// leaves go to the caller's leaf converter. The neutral converter wraps or builds Tensor objects.
// The backend converter reduces a leaf to raw bytes and decodes them by the spec's dtype and
// shape, unless it can hand out the tensor itself.
constexpr const char* kToPyWhere = " while converting a space value to Python";

[[noreturn]] void kind_mismatch() { raise_type_error("space/value kind mismatch"); }

// The elements of a bytes or integer-vector leaf in the spec's dtype.
Bytes leaf_bytes(const SpaceValue& value, const SpaceSpec& spec) {
  // Multi-binary bytes are returned as stored; only the integer vector is encoded to the spec's
  // dtype.
  if (const auto* b = value.as_multi_binary()) return *b;
  if (const auto* md = value.as_multi_discrete()) return encode_i64_sequence_bytes(*md, spec.dtype);
  raise_runtime_error("internal error: a non-array value reached an array leaf conversion");
}

}  // namespace

// Integers are held as signed 64-bit, so a Uint64 scalar is cast back to unsigned: a stored -1
// comes out as 18446744073709551615.
nb::object scalar_to_bound(const korvex_spaces::Scalar& scalar, DType dtype) {
  if (scalar.is_bool()) return nb::bool_(scalar.as_bool());
  if (scalar.is_int()) {
    if (dtype == DType::Uint64) return nb::int_(static_cast<std::uint64_t>(scalar.as_int()));
    return nb::int_(scalar.as_int());
  }
  return nb::float_(scalar.as_float());
}

// An unspecified dtype encodes as Float32, and a failure reported by the encoder becomes a
// ValueError with its text.
Bytes encode_i64_sequence_bytes(std::span<const std::int64_t> values, DType dtype) {
  auto bytes = korvex_spaces::encode_i64_scalars(values, dtype == DType::Unspecified ? DType::Float32 : dtype);
  if (!bytes) raise_value_error(korvex_spaces::to_string(bytes.error()));
  return std::move(*bytes);
}

nb::object tensor_from_array_bytes(ByteSpan bytes, const korvex_spaces::Shape& dims, DType dtype) {
  for (std::int64_t d : dims)
    if (d < 0) raise_value_error(fmt::format("negative shape dimension: {}", d));
  return make_tensor(bytes, dims, dtype_name(dtype));
}

// A tensor is wrapped with its own dtype and shape, without consulting the spec. The other two
// kinds carry neither, so both come from the spec.
nb::object array_leaf_to_py_neutral(const SpaceValue& value, const SpaceSpec& spec) {
  if (const auto* t = value.as_tensor()) return wrap_tensor(*t);
  if (const auto* b = value.as_multi_binary()) return tensor_from_array_bytes(*b, spec.shape, spec.dtype);
  if (const auto* md = value.as_multi_discrete())
    return tensor_from_array_bytes(encode_i64_sequence_bytes(*md, spec.dtype), spec.shape, spec.dtype);
  raise_runtime_error("internal error: a non-array value reached an array leaf conversion");
}

// The element count decides the layout. A count equal to the spec's product takes the spec's
// shape, a multiple of it gains a leading batch dimension, and anything else stays flat. With an
// empty shape, a single element becomes a plain Python scalar.
nb::object decode_array_like_value_with_backend(ByteSpan bytes, const SpaceSpec& spec, ValueBackend backend) {
  const std::uint64_t product = spec_element_count(spec.shape);
  std::string_view name = dtype_name(spec.dtype);
  if (backend.prefers_numpy()) {
    nb::object numpy = numpy_module();
    // The bytes object is a copy that the array then refers to, so the result does not depend on
    // the caller's span. Arrays made by frombuffer over bytes are read-only.
    nb::object raw = nb::bytes(bytes.data(), bytes.size());
    nb::object arr = numpy.attr("frombuffer")(raw, nb::str(name.data(), name.size()));
    const std::uint64_t size = nb::cast<std::uint64_t>(arr.attr("size"));
    // With no dimensions in the spec, one element is unwrapped to a Python scalar, and any other
    // count becomes a one-dimensional array of that length.
    if (spec.shape.empty()) {
      if (size == 1) return call_method0(arr, "item");
      nb::list flat;
      flat.append(nb::int_(size));
      return arr.attr("reshape")(flat);
    }
    nb::list dims;
    if (size == product) {
      for (std::int64_t d : spec.shape) dims.append(nb::int_(d));
      return arr.attr("reshape")(dims);
    }
    // The zero test must come first, since a shape with a 0 dimension would otherwise divide by
    // zero. For shape (4), 10 elements leave a remainder of 2 and are returned flat.
    if (product == 0 || size % product != 0) return arr;
    // The quotient is the batch size: 12 elements for shape (2, 2) give 12 / 4 = 3, so the result
    // has shape (3, 2, 2).
    dims.append(nb::int_(size / product));
    for (std::int64_t d : spec.shape) dims.append(nb::int_(d));
    return arr.attr("reshape")(dims);
  }
  const std::uint64_t count = bytes.size() / value_element_size(spec.dtype);
  if (count == product) {
    // The Tensor branch follows the same layout rules as the NumPy one, but works out the shape
    // before building the object.
    if (!spec.shape.empty()) return make_tensor(bytes, spec.shape, name);
    auto scalars = korvex_spaces::decode_scalars(bytes, spec.dtype == DType::Unspecified ? DType::Float32 : spec.dtype);
    if (!scalars) raise_value_error(korvex_spaces::to_string(scalars.error()));
    if (scalars->empty()) raise_value_error("expected one decoded scalar");
    // The spec's dtype goes along so that a Uint64 scalar is shown unsigned.
    return scalar_to_bound(scalars->front(), spec.dtype);
  }
  if (product == 0 || count % product != 0) {
    std::int64_t flat[] = {static_cast<std::int64_t>(count)};
    return make_tensor(bytes, flat, name);
  }
  // Starts with the batch dimension alone and appends the spec's: 12 elements for (2, 2) give (3),
  // then (3, 2, 2).
  korvex_spaces::Shape dims{static_cast<std::int64_t>(count / product)};
  dims.insert(dims.end(), spec.shape.begin(), spec.shape.end());
  return make_tensor(bytes, dims, name);
}

// Every nested space re-enters this function with the same leaf converter and takes its own guard.
// The cases need no break because kind_mismatch does not return.
nb::object space_value_to_py(const SpaceValue& value, const SpaceSpec& spec, const LeafConverter& leaf) {
  NestingGuard guard(kToPyWhere);
  switch (spec.type()) {
    case SpaceType::Unspecified: kind_mismatch();
    case SpaceType::Discrete:
      if (const auto* v = value.as_discrete()) return nb::int_(*v);
      kind_mismatch();
    case SpaceType::Text:
      if (const auto* v = value.as_text()) return nb::str(v->data(), v->size());
      kind_mismatch();
    case SpaceType::Box:
      // The kind is checked before the leaf converter runs, so a converter sees only the three
      // array kinds and treats anything else as an internal error.
      if (!value.as_tensor()) kind_mismatch();
      return leaf(value, spec);
    case SpaceType::MultiBinary:
      if (!value.as_multi_binary()) kind_mismatch();
      return leaf(value, spec);
    case SpaceType::MultiDiscrete:
      if (!value.as_multi_discrete()) kind_mismatch();
      return leaf(value, spec);
    case SpaceType::Dict: {
      const auto* map = value.as_dict();
      if (!map) kind_mismatch();
      const auto* d = spec.as_dict();
      nb::dict out;
      // The spec drives the loop, so the Python dict gets its keys in spec order, and entries of
      // the value that the spec does not name are left out.
      for (std::size_t i = 0; i < d->keys.size() && i < d->spaces.size(); ++i) {
        const std::string& key = d->keys[i];
        auto it = map->find(key);
        // A key the spec names but the value lacks raises KeyError; no partial dict is returned.
        if (it == map->end()) raise_key_error("missing Korvex dict key '" + key + "'");
        out[nb::str(key.data(), key.size())] = space_value_to_py(it->second, d->spaces[i], leaf);
      }
      return out;
    }
    case SpaceType::Tuple: {
      const auto* items = value.as_tuple();
      if (!items) kind_mismatch();
      const auto& spaces = spec.as_tuple()->spaces;
      // The loop below indexes both lists with one counter, so equal lengths must be established
      // first.
      if (items->size() != spaces.size())
        raise_value_error(fmt::format("tuple arity mismatch: expected {}, got {}", spaces.size(), items->size()));
      nb::object out = check(PyTuple_New(static_cast<Py_ssize_t>(items->size())));
      // PyTuple_SetItem steals the reference, hence the release(). If a nested conversion throws,
      // the owning object frees the partly filled tuple, whose unset slots are null.
      for (std::size_t i = 0; i < items->size(); ++i)
        PyTuple_SetItem(out.ptr(), static_cast<Py_ssize_t>(i),
                        space_value_to_py((*items)[i], spaces[i], leaf).release().ptr());
      return out;
    }
  }
  // Reached only when the spec's type matches none of the cases.
  kind_mismatch();
}

nb::object space_value_to_py_with_backend(const SpaceValue& value, const SpaceSpec& spec, ValueBackend backend) {
  return space_value_to_py(value, spec, [backend](const SpaceValue& leaf, const SpaceSpec& leaf_spec) {
    // A contiguous tensor is handed over borrowed: the decoder makes the one copy.
    if (const auto* t = leaf.as_tensor()) {
      // A native Tensor of the leaf's own dtype and shape is the tensor itself:
      // it shares the storage instead of copying it (a large observation then
      // lives once, not twice, while the callable runs).
      if (!backend.prefers_numpy() && t->is_contiguous() && !leaf_spec.shape.empty() &&
          leaf_spec.dtype != DType::Unspecified && t->dtype() == leaf_spec.dtype && t->shape() == leaf_spec.shape) {
        return wrap_tensor(*t);
      }
      // The named local must outlive the decode call, because the decoder only receives a span
      // into it.
      auto bytes = t->to_contiguous_bytes();
      return decode_array_like_value_with_backend(bytes.span(), leaf_spec, backend);
    }
    Bytes bytes = leaf_bytes(leaf, leaf_spec);
    return decode_array_like_value_with_backend(bytes, leaf_spec, backend);
  });
}

nb::object space_value_to_py_neutral(const SpaceValue& value, const SpaceSpec& spec) {
  return space_value_to_py(value, spec, array_leaf_to_py_neutral);
}

}  // namespace korvex_py
