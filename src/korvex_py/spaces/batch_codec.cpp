// Batched values: splitting one batched Python value into per-lane values
// (each through the single-value conversion and its conformance check), and
// joining per-lane values into one batched Python value.
#include "korvex_py/spaces/batch_codec.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "korvex_base/text.hpp"
#include "korvex_py/spaces/dtypes.hpp"
#include "korvex_py/spaces/tensor.hpp"
#include "korvex_py/support/normalization.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

using korvex_spaces::SpaceSpec;
using korvex_spaces::SpaceType;
using korvex_spaces::SpaceValue;
using Lanes = std::span<const SpaceValue* const>;

namespace {

// Splits one batched Python value into n space values and joins them again, led by the space spec
// and not by the shape of the Python object. Splitting a container gives one column of n values
// per key or position, and the columns are then turned into one map or list per lane. Joining goes
// the other way, gathering pointers to the lanes' values for each key or position until a leaf is
// reached, where a callback builds the Python object. Those pointers are borrowed, so the values
// must outlive the call.
constexpr const char* kBatchWhere = " while converting a batched value";

// Reads one batch per key, then transposes. With n = 2 and keys `a` and `b`, `per_key` holds {a0,
// a1} and {b0, b1}, and the result is {a: a0, b: b0} and {a: a1, b: b1}. Only the spec's keys are
// looked up, so further entries of the Python dict are not read.
std::vector<SpaceValue> batched_dict(nb::handle raw, const SpaceSpec& spec, std::size_t n, ValueBackend backend) {
  nb::object obj = normalize_python_wrapper(raw);
  if (!PyDict_Check(obj.ptr())) raise_not_instance(obj, "dict");
  const auto* d = spec.as_dict();
  // Bounds the index into both `keys` and `spaces` in the loops below.
  const std::size_t entries = std::min(d->keys.size(), d->spaces.size());
  std::vector<std::vector<SpaceValue>> per_key;
  per_key.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::string& key = d->keys[i];
    nb::object held = required_dict_entry(obj, key);
    per_key.push_back(py_any_to_batched_space_values_with_backend(held, d->spaces[i], n, backend));
  }
  // Made from n and not from the columns, so a Dict space without keys still gives n empty maps.
  std::vector<korvex_spaces::ValueMap> maps(n);
  for (std::size_t i = 0; i < entries; ++i) {
    auto& lanes = per_key[i];
    // Has to precede the inner loop, which reads `lanes[j]` for each j below n and would run past
    // the end of a short column.
    if (lanes.size() != n)
      raise_value_error(
          fmt::format("dict batch for key '{}' expected {} values, got {}",
                      korvex_base::escaped_in_place(d->keys[i]), n, lanes.size()));
    for (std::size_t j = 0; j < n; ++j) maps[j].insert_or_assign(d->keys[i], std::move(lanes[j]));
  }
  std::vector<SpaceValue> out;
  out.reserve(n);
  for (auto& map : maps) out.push_back(SpaceValue::dict(std::move(map)));
  return out;
}

// The outer sequence runs over subspaces, not lanes: for two subspaces and n = 3 the input is two
// batches of three values, not three pairs.
std::vector<SpaceValue> batched_tuple(nb::handle obj, const SpaceSpec& spec, std::size_t n, ValueBackend backend) {
  if (!PyTuple_Check(obj.ptr()) && !PyList_Check(obj.ptr()))
    raise_type_error("Tuple space batched values must be a tuple or list");
  const auto& spaces = spec.as_tuple()->spaces;
  // For a list this takes a snapshot, so the count and the items stay fixed even if converting one
  // item runs Python code that changes the list.
  nb::object items = check(PySequence_Tuple(obj.ptr()));
  const auto count = static_cast<std::size_t>(PyTuple_Size(items.ptr()));
  if (count != spaces.size())
    raise_value_error(fmt::format("Tuple space expected {} items, got {}", spaces.size(), count));
  std::vector<std::vector<SpaceValue>> per_item;
  per_item.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    per_item.push_back(py_any_to_batched_space_values_with_backend(
        PyTuple_GetItem(items.ptr(), static_cast<Py_ssize_t>(i)), spaces[i], n, backend));
  // `per_item` is in subspace order, so appending column by column leaves each lane's items in
  // that order too.
  std::vector<korvex_spaces::ValueList> lists(n);
  for (auto& lanes : per_item) {
    if (lanes.size() != n) raise_value_error(fmt::format("tuple batch expected {} values, got {}", n, lanes.size()));
    for (std::size_t j = 0; j < n; ++j) lists[j].push_back(std::move(lanes[j]));
  }
  std::vector<SpaceValue> out;
  out.reserve(n);
  for (auto& list : lists) out.push_back(SpaceValue::tuple(std::move(list)));
  return out;
}

// A NumPy batch of a Box already in the space's dtype and C order, lanes
// first: each lane's bytes are cut from the one buffer, with no NumPy object
// per lane. The lanes are checked as the general path checks them.
std::optional<std::vector<SpaceValue>> batched_box_from_array(nb::handle obj, const SpaceSpec& spec, std::size_t n,
                                                              ValueBackend backend) {
  // An empty result, here or below, is not an error: it sends `batched_leaf` on to its general
  // path, which reports a real mismatch.
  if (spec.type() != SpaceType::Box || !backend.prefers_numpy()) return std::nullopt;
  const korvex_spaces::DType dtype =
      spec.dtype == korvex_spaces::DType::Unspecified ? korvex_spaces::DType::Float32 : spec.dtype;
  std::optional<std::vector<SpaceValue>> out;
  // `out` stays empty unless the callback reaches its last line, so a callback that is not run and
  // a wrong first axis both lead to the general path.
  with_same_dtype_array(obj, dtype, [&](korvex_spaces::ByteSpan bytes, std::span<const Py_ssize_t> shape) {
    // Also turns away a zero-dimensional array, which has no lane axis. n can't be zero here,
    // because the public entry returns early for it, so the division below is defined.
    if (shape.empty() || shape[0] < 0 || static_cast<std::size_t>(shape[0]) != n) return;
    // A float32 batch of shape (4, 3) has 48 bytes; with n = 4 each lane gets 12, and lane 2
    // starts at byte 24.
    const std::size_t lane_size = bytes.size() / n;
    std::vector<SpaceValue> lanes;
    lanes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* first = bytes.data() + i * lane_size;
      lanes.push_back(conformed_value(box_leaf_value(korvex_spaces::Bytes(first, first + lane_size), spec), spec));
    }
    out = std::move(lanes);
  });
  return out;
}

// Tries the direct byte cut, then unstacking a Tensor, then iterating over the object. The last
// two collect Python objects and compare their number with n first, so a batch of the wrong length
// fails before a lane is converted.
std::vector<SpaceValue> batched_leaf(nb::handle obj, const SpaceSpec& spec, std::size_t n, ValueBackend backend) {
  if (auto lanes = batched_box_from_array(obj, spec, n, backend)) return std::move(*lanes);
  std::vector<nb::object> lanes;
  if (const korvex_spaces::Tensor* tensor = as_tensor(obj)) {
    auto pieces = tensor->unstack();
    if (!pieces)
      raise_value_error("cannot split a batched tensor action into per-lane values: " +
                        korvex_spaces::to_string(pieces.error()));
    if (pieces->size() != n) raise_value_error(fmt::format("expected {} batched values, got {}", n, pieces->size()));
    lanes.reserve(n);
    // Wrapped as a Python object again so that a piece goes through the same single-value
    // conversion as an item of a list.
    for (auto& piece : *pieces) lanes.push_back(wrap_tensor(std::move(piece)));
  } else {
    nb::object normalized = normalize_python_wrapper(obj);
    // `borrow` takes a reference of its own, which keeps the item alive after the callback has
    // returned.
    for_each_item(normalized, [&](nb::handle item) { lanes.push_back(nb::borrow(item)); });
    if (lanes.size() != n) raise_value_error(fmt::format("expected {} batched values, got {}", n, lanes.size()));
  }
  std::vector<SpaceValue> out;
  out.reserve(n);
  for (const nb::object& lane : lanes) out.push_back(py_any_to_space_value_with_backend(lane, spec, backend));
  return out;
}

// Serves the mismatch message only. The callers in this file pass the six kinds listed, so `?` is
// a filler for the remaining ones.
const char* batched_kind_name(SpaceType t) {
  switch (t) {
    case SpaceType::Box: return "Box";
    case SpaceType::Discrete: return "Discrete";
    case SpaceType::MultiBinary: return "MultiBinary";
    case SpaceType::MultiDiscrete: return "MultiDiscrete";
    case SpaceType::Dict: return "Dict";
    case SpaceType::Tuple: return "Tuple";
    default: return "?";
  }
}

[[noreturn]] void batched_kind_mismatch(SpaceType t) {
  raise_type_error(fmt::format("batched value kind mismatch for {} space", batched_kind_name(t)));
}

// Four lanes of shape {3, 2} give {4, 3, 2}; a scalar space with shape {} gives {4}.
korvex_spaces::Shape lane_dims(std::size_t n, const SpaceSpec& spec) {
  korvex_spaces::Shape dims{static_cast<std::int64_t>(n)};
  dims.insert(dims.end(), spec.shape.begin(), spec.shape.end());
  return dims;
}

// One tensor whose bytes are each lane's bytes in lane order, written once
// into the new storage.
template <typename LaneBytes>
nb::object concatenated_tensor(Lanes lanes, const SpaceSpec& spec, LaneBytes&& lane_bytes) {
  std::vector<korvex_spaces::Bytes> owned;
  std::vector<korvex_spaces::ByteSpan> spans;
  std::vector<korvex_spaces::ContiguousBytes> borrowed;
  // Gathered copies of strided lanes live in `borrowed`/`owned` until the
  // fill has run; the spans point into them (or into the lanes' storage).
  owned.reserve(lanes.size());
  // Room for one entry per lane keeps the spans valid: a callback adds at most one entry to
  // `owned` or `borrowed`, so neither vector reallocates while spans point into its entries. A
  // callback that added two would break this.
  borrowed.reserve(lanes.size());
  spans.reserve(lanes.size());
  std::uint64_t total = 0;
  for (const SpaceValue* lane : lanes) {
    korvex_spaces::ByteSpan span = lane_bytes(*lane, owned, borrowed);
    // The storage is sized from the same spans that the fill appends, so the announced total and
    // the bytes written agree.
    total += span.size();
    spans.push_back(span);
  }
  return make_tensor_filled(total, lane_dims(lanes.size(), spec), dtype_name(spec.dtype),
                            [&](korvex_spaces::ByteAppender& out) {
                              for (const auto& span : spans) out.append(span);
                            });
}

// Lanes that already sit back to back in one storage (for example the pieces
// of one unstacked batch) are returned as a view of it: no byte is copied.
std::optional<korvex_spaces::Tensor> stacked_view(Lanes lanes, const SpaceSpec& spec) {
  // With no lanes there is no storage to view. The caller then takes the copying path, which gives
  // a leading dimension of 0.
  if (lanes.empty()) return std::nullopt;
  const korvex_spaces::DType dtype =
      spec.dtype == korvex_spaces::DType::Unspecified ? korvex_spaces::DType::Float32 : spec.dtype;
  const auto* first = lanes.front()->as_tensor();
  if (!first) return std::nullopt;
  // Serves as the distance between lanes, since the loop holds each lane to the same dtype and
  // shape. With 12-byte lanes and the first at offset 24, lane 2 must start at 48; a gap or a
  // changed order fails the test.
  const std::uint64_t lane_bytes = first->nbytes();
  for (std::size_t j = 0; j < lanes.size(); ++j) {
    // Starts at lane 0, so the reference lane is itself checked for dtype, shape and contiguity.
    // The null test has to stay first in the condition, as the others read through `t`.
    const auto* t = lanes[j]->as_tensor();
    if (!t || t->dtype() != dtype || t->shape() != spec.shape || !t->is_contiguous() ||
        !t->storage().shares_buffer_with(first->storage()) ||
        t->byte_offset() != first->byte_offset() + j * lane_bytes)
      return std::nullopt;
  }
  auto view = korvex_spaces::Tensor::from_storage(first->storage(), dtype, lane_dims(lanes.size(), spec),
                                                  std::nullopt, first->byte_offset());
  // A refused view is no error either: the caller copies the lanes instead.
  if (!view) return std::nullopt;
  return std::move(*view);
}

}  // namespace

// Callers and nested containers both come in here, so the guard counts each level. For n = 0 it
// returns before looking at the object or the spec, which means that any object is accepted then.
std::vector<SpaceValue> py_any_to_batched_space_values_with_backend(nb::handle obj, const SpaceSpec& spec,
                                                                    std::size_t n, ValueBackend backend) {
  if (n == 0) return {};
  NestingGuard guard(kBatchWhere);
  switch (spec.type()) {
    case SpaceType::Dict: return batched_dict(obj, spec, n, backend);
    case SpaceType::Tuple: return batched_tuple(obj, spec, n, backend);
    default: return batched_leaf(obj, spec, n, backend);
  }
}

// Expects a leaf spec, as `batched_to_py` takes Dict and Tuple apart before it calls a converter.
// The three tensor kinds differ in where a lane's bytes come from: Box may have to gather them,
// MultiBinary uses them as stored, and MultiDiscrete encodes its integers into the space's dtype.
nb::object batched_leaf_neutral(Lanes lanes, const SpaceSpec& spec) {
  switch (spec.type()) {
    case SpaceType::Box:
      // A lane of the wrong kind also gives no view, and the copying branch below then raises the
      // mismatch.
      if (auto view = stacked_view(lanes, spec)) return wrap_tensor(std::move(*view));
      return concatenated_tensor(lanes, spec, [](const SpaceValue& lane, auto&, auto& borrowed) {
        const auto* t = lane.as_tensor();
        if (!t) batched_kind_mismatch(SpaceType::Box);
        // Stored before its span is taken; a span into the temporary would dangle by the time the
        // fill runs.
        borrowed.push_back(t->to_contiguous_bytes());
        return borrowed.back().span();
      });
    case SpaceType::Discrete: {
      nb::list out;
      for (const SpaceValue* lane : lanes) {
        const auto* v = lane->as_discrete();
        if (!v) batched_kind_mismatch(SpaceType::Discrete);
        out.append(nb::int_(*v));
      }
      return out;
    }
    case SpaceType::MultiBinary:
      return concatenated_tensor(lanes, spec, [](const SpaceValue& lane, auto&, auto&) {
        const auto* b = lane.as_multi_binary();
        if (!b) batched_kind_mismatch(SpaceType::MultiBinary);
        // Points straight at the lane's own bytes, which outlive the fill, so neither holding
        // vector is needed.
        return korvex_spaces::ByteSpan(*b);
      });
    case SpaceType::MultiDiscrete:
      return concatenated_tensor(lanes, spec, [&spec](const SpaceValue& lane, auto& owned, auto&) {
        const auto* md = lane.as_multi_discrete();
        if (!md) batched_kind_mismatch(SpaceType::MultiDiscrete);
        // The encoded bytes are new and belong to no lane, so `owned` has to keep them until the
        // fill has run.
        owned.push_back(encode_i64_sequence_bytes(*md, spec.dtype));
        return korvex_spaces::ByteSpan(owned.back());
      });
    default: {
      nb::list out;
      for (const SpaceValue* lane : lanes) out.append(space_value_to_py_neutral(*lane, spec));
      return out;
    }
  }
}

namespace {

// Regroups by key or position and recurses. For the lanes {a: 1, b: 2} and {a: 3, b: 4} the leaf
// converter sees (1, 3) and then (2, 4), and the two results become the entries `a` and `b` of one
// dict.
nb::object batched_to_py(Lanes lanes, const SpaceSpec& spec, const BatchedLeafConverter& leaf) {
  NestingGuard guard(kBatchWhere);
  switch (spec.type()) {
    case SpaceType::Dict: {
      const auto* d = spec.as_dict();
      nb::dict out;
      // Shared by all keys: each slot is overwritten before the recursive call, which has returned
      // by the time the next key fills it again.
      std::vector<const SpaceValue*> gathered(lanes.size());
      for (std::size_t i = 0; i < d->keys.size() && i < d->spaces.size(); ++i) {
        const std::string& key = d->keys[i];
        for (std::size_t j = 0; j < lanes.size(); ++j) {
          const auto* map = lanes[j]->as_dict();
          if (!map) batched_kind_mismatch(SpaceType::Dict);
          auto it = map->find(key);
          if (it == map->end()) raise_key_error("missing Korvex dict key '" + key + "'");
          gathered[j] = &it->second;
        }
        out[nb::str(key.data(), key.size())] = batched_to_py(gathered, d->spaces[i], leaf);
      }
      return out;
    }
    case SpaceType::Tuple: {
      const auto& spaces = spec.as_tuple()->spaces;
      // `positions[i][j]` is item i of lane j. All lanes are checked for kind and arity before the
      // first child is converted, whereas the Dict branch checks key by key.
      std::vector<std::vector<const SpaceValue*>> positions(spaces.size());
      for (const SpaceValue* lane : lanes) {
        const auto* items = lane->as_tuple();
        if (!items) batched_kind_mismatch(SpaceType::Tuple);
        if (items->size() != spaces.size())
          raise_value_error(fmt::format("tuple arity mismatch: expected {}, got {}", spaces.size(), items->size()));
        for (std::size_t i = 0; i < items->size(); ++i) positions[i].push_back(&(*items)[i]);
      }
      nb::object out = check(PyTuple_New(static_cast<Py_ssize_t>(spaces.size())));
      // `PyTuple_SetItem` takes over the reference, hence `release()`. If a child raises, the
      // tuple is freed with its remaining slots still null, which Python allows.
      for (std::size_t i = 0; i < spaces.size(); ++i)
        PyTuple_SetItem(out.ptr(), static_cast<Py_ssize_t>(i),
                        batched_to_py(positions[i], spaces[i], leaf).release().ptr());
      return out;
    }
    default: return leaf(lanes, spec);
  }
}

std::vector<const SpaceValue*> lane_pointers(std::span<const SpaceValue> values) {
  std::vector<const SpaceValue*> out;
  out.reserve(values.size());
  for (const SpaceValue& v : values) out.push_back(&v);
  return out;
}

}  // namespace

nb::object batched_space_values_to_py(std::span<const SpaceValue> values, const SpaceSpec& spec,
                                      const BatchedLeafConverter& leaf) {
  // The pointer vector is a temporary that lives until this call returns, so a converter must not
  // keep the span it is given.
  return batched_to_py(lane_pointers(values), spec, leaf);
}

nb::object batched_space_values_to_py_with_backend(std::span<const SpaceValue> values, const SpaceSpec& spec,
                                                   ValueBackend backend) {
  // Converts the lanes one at a time and stacks them afterwards: three lanes of shape (2,) become
  // one array of shape (3, 2). NumPy picks the array's dtype from the converted lanes.
  return batched_space_values_to_py(values, spec, [backend](Lanes lanes, const SpaceSpec& leaf_spec) -> nb::object {
    nb::list converted;
    for (const SpaceValue* lane : lanes) converted.append(space_value_to_py_with_backend(*lane, leaf_spec, backend));
    switch (leaf_spec.type()) {
      case SpaceType::Box:
      case SpaceType::Discrete:
      case SpaceType::MultiBinary:
      case SpaceType::MultiDiscrete:
        if (backend.prefers_numpy()) return numpy_module().attr("array")(converted);
        return converted;
      // Text lanes stay a list; `numpy.array` would turn them into a fixed-width string array.
      default: return converted;
    }
  });
}

}  // namespace korvex_py
