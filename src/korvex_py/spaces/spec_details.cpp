// Dictionary forms of specs and sampling for Python.
#include "korvex_py/spaces/spec_details.hpp"

#include <optional>
#include <string>

#include "korvex_py/spaces/dtypes.hpp"
#include "korvex_py/spaces/gym_spaces.hpp"
#include "korvex_py/spaces/value_codec.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_py/support/py_support.hpp"
#include "korvex_spaces/sample.hpp"
#include "korvex_spaces/scalar.hpp"

namespace korvex_py {

using korvex_spaces::BoxBounds;
using korvex_spaces::SpaceSpec;
using korvex_spaces::SpaceType;

namespace {

// Renders space specs as Python dictionaries and draws random values of a space.
// space_spec_to_pydict writes the common fields and leaves the rest to space_spec_details, which
// switches on the kind and handles Dict and Tuple children through nested_space. With
// nested_objects unset, the two functions call each other down to the leaves; with it set, the
// walk stops after one level. sample_space_value draws natively without the interpreter lock and
// converts the value once the lock is back.
constexpr const char* kDetailsWhere = " while describing a space";

// The flag is not passed further down: the dictionary form calls space_spec_details with false, so
// a tree has SpaceSpec objects on its first level or dictionaries all the way.
nb::object nested_space(const SpaceSpec& spec, bool nested_objects) {
  if (nested_objects) return space_spec_to_py(spec);
  return space_spec_to_pydict(spec);
}

nb::list typed_bounds_to_py(const korvex_spaces::Bytes& bytes, korvex_spaces::DType dtype) {
  auto scalars = korvex_spaces::decode_scalars(bytes, dtype);
  if (!scalars) raise_value_error(korvex_spaces::to_string(scalars.error()));
  nb::list out;
  for (const auto& s : *scalars) out.append(scalar_to_bound(s, dtype));
  return out;
}

nb::list float_list(const std::vector<double>& values) {
  nb::list out;
  for (double v : values) out.append(nb::float_(v));
  return out;
}

// The caller must have checked that the kind is Box, since as_box() is dereferenced untested.
// Without bounds, only bounds_kind is set, to None, and low and high are absent.
void box_details(nb::dict& out, const SpaceSpec& spec) {
  const auto& bounds = spec.as_box()->bounds;
  if (!bounds) {
    out["bounds_kind"] = nb::none();
    return;
  }
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, BoxBounds::Unbounded>) {
          out["bounds_kind"] = "unbounded";
        } else if constexpr (std::is_same_v<B, BoxBounds::Uniform>) {
          out["bounds_kind"] = "uniform";
          out["low"] = nb::float_(b.low);
          out["high"] = nb::float_(b.high);
        } else if constexpr (std::is_same_v<B, BoxBounds::Elementwise>) {
          out["bounds_kind"] = "elementwise";
          out["low"] = float_list(b.low);
          out["high"] = float_list(b.high);
        } else if constexpr (std::is_same_v<B, BoxBounds::TypedUniform>) {
          out["bounds_kind"] = "typed_uniform";
          out["low"] = typed_bounds_to_py(b.low, spec.dtype);
          out["high"] = typed_bounds_to_py(b.high, spec.dtype);
        } else {
          // This last branch takes whatever form is left, so a new alternative with low and high
          // members would be labelled typed_elementwise unless it gets its own branch.
          out["bounds_kind"] = "typed_elementwise";
          out["low"] = typed_bounds_to_py(b.low, spec.dtype);
          out["high"] = typed_bounds_to_py(b.high, spec.dtype);
        }
      },
      bounds->form);
}

// Rank two gives one list per row: shape [2, 3] with nvec 2, 3, 4, 5, 6, 7 becomes [[2, 3, 4], [5,
// 6, 7]]. Any other rank stays flat.
nb::list nvec_to_py(const SpaceSpec& spec) {
  const auto& nvec = spec.as_multi_discrete()->nvec;
  nb::list out;
  if (spec.shape.size() != 2) {
    for (std::int64_t v : nvec) out.append(nb::int_(v));
    return out;
  }
  const std::int64_t columns = spec.shape[1];
  // The column count is the loop's step, so zero would never advance.
  if (columns < 1) return out;
  for (std::size_t start = 0; start < nvec.size(); start += static_cast<std::size_t>(columns)) {
    nb::list row;
    for (std::size_t i = start; i < nvec.size() && i < start + static_cast<std::size_t>(columns); ++i)
      row.append(nb::int_(nvec[i]));
    out.append(row);
  }
  return out;
}

}  // namespace

const char* kind_name(const SpaceSpec& spec) {
  switch (spec.type()) {
    case SpaceType::Box: return "box";
    case SpaceType::Discrete: return "discrete";
    case SpaceType::MultiBinary: return "multi_binary";
    case SpaceType::MultiDiscrete: return "multi_discrete";
    case SpaceType::Text: return "text";
    case SpaceType::Dict: return "dict";
    case SpaceType::Tuple: return "tuple";
    case SpaceType::Unspecified: break;
  }
  return "unknown";
}

nb::dict space_spec_to_pydict(const SpaceSpec& spec) {
  nb::dict out;
  out["kind"] = kind_name(spec);
  out["shape"] = dims_to_py(spec.shape);
  std::string_view dtype = dtype_name(spec.dtype);
  out["dtype"] = nb::str(dtype.data(), dtype.size());
  // This raises for an unspecified spec, so the "unknown" kind set above never reaches a caller in
  // a finished dictionary.
  out["details"] = space_spec_details(spec, false);
  return out;
}

nb::dict space_spec_details(const SpaceSpec& spec, bool nested_objects) {
  // Held for the whole call, so nested calls run while the guards of their parents are still in
  // place.
  NestingGuard guard(kDetailsWhere);
  nb::dict out;
  switch (spec.type()) {
    case SpaceType::Unspecified: raise_value_error("space spec is missing");
    case SpaceType::Box: box_details(out, spec); break;
    case SpaceType::Discrete:
      out["n"] = nb::int_(spec.as_discrete()->n);
      out["start"] = nb::int_(spec.as_discrete()->start);
      break;
    case SpaceType::MultiBinary:
      // Readers must look for either key: shape [8] gives size 8, while [2, 4] gives dims [2, 4].
      if (spec.shape.size() == 1)
        out["size"] = nb::int_(spec.shape[0]);
      else
        out["dims"] = dims_to_py(spec.shape);
      break;
    case SpaceType::MultiDiscrete: out["nvec"] = nvec_to_py(spec); break;
    case SpaceType::Text: {
      const auto* t = spec.as_text();
      out["min_length"] = nb::int_(t->min_length);
      out["max_length"] = nb::int_(t->max_length);
      out["charset"] = nb::str(t->charset.data(), t->charset.size());
      break;
    }
    case SpaceType::Dict: {
      const auto* d = spec.as_dict();
      nb::dict spaces;
      // Keys and spaces are parallel vectors; the loop ends with the shorter one, so neither is
      // read past its end.
      for (std::size_t i = 0; i < d->keys.size() && i < d->spaces.size(); ++i)
        spaces[nb::str(d->keys[i].data(), d->keys[i].size())] = nested_space(d->spaces[i], nested_objects);
      out["spaces"] = spaces;
      break;
    }
    case SpaceType::Tuple: {
      nb::list spaces;
      for (const SpaceSpec& sub : spec.as_tuple()->spaces) spaces.append(nested_space(sub, nested_objects));
      out["spaces"] = spaces;
      break;
    }
  }
  return out;
}

nb::object sample_space_value(const SpaceSpec& spec, PySpace::Rng& rng) {
  // Declared outside the block so that the result outlives both lock scopes.
  std::optional<tl::expected<korvex_spaces::SpaceValue, korvex_spaces::SpaceError>> drawn;
  {
    ReleasedGil unlocked;
    // Locals are destroyed in reverse order, so the mutex is freed before the interpreter lock is
    // taken back. Swapping these two lines would let a thread wait for the interpreter lock while
    // holding the mutex.
    std::lock_guard<std::mutex> lock(rng.mutex);
    drawn.emplace(korvex_spaces::sample_with(spec, rng.generator));
  }
  // Raising and converting create Python objects, so both must stay below the block.
  if (!*drawn) raise_value_error(korvex_spaces::to_string(drawn->error()));
  return space_value_to_py_neutral(**drawn, spec);
}

}  // namespace korvex_py
