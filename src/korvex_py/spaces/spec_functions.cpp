// Module functions that build space specs from Python arguments, and the
// Gymnasium entry point. Arguments are converted by hand, in signature order,
// so each failure names its parameter.
#include "korvex_py/spaces/spec_functions.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "korvex_base/text.hpp"
#include "korvex_py/spaces/dtypes.hpp"
#include "korvex_py/spaces/gym_spaces.hpp"
#include "korvex_py/spaces/spaces.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/py_support.hpp"
#include "korvex_spaces/builders.hpp"
#include "korvex_spaces/scalar.hpp"

namespace korvex_py {

using korvex_spaces::BoxBounds;
using korvex_spaces::DType;
using korvex_spaces::SpaceSpec;

namespace {

// Turns Python arguments into native space builders and returns the built specs as SpaceSpec
// objects. Each function converts its arguments one by one, fills in a default dtype where it
// takes one, and passes the builder's result to space_spec_to_pyobject, which makes an object or
// raises ValueError. Limits on the values are therefore left to build(), not tested here. The Dict
// and Tuple functions first copy the specs out of the objects they are given.
// register_spec_functions binds them all, together with the Gymnasium conversion.
korvex_spaces::BoxBuilderBounds box_bounds(double low, double high, DType dtype) {
  // Only the exact pair of -inf and +inf counts as unbounded. A half-open range such as 0 to inf
  // goes on to the last return and keeps its infinity as a Uniform bound.
  if (std::isinf(low) && low < 0 && std::isinf(high) && high > 0) return BoxBounds::Unbounded{true};
  const bool integer = static_cast<int>(dtype) >= 1 && static_cast<int>(dtype) <= 9;
  // Both ends must be finite, because infinity and NaN have no integer form; such bounds stay
  // doubles even for these dtypes. The conversion goes through a saturating helper since a plain
  // cast of a double outside the int64 range is undefined.
  if (integer && std::isfinite(low) && std::isfinite(high))
    return korvex_spaces::BoxBuilderBounds::IntUniform{korvex_spaces::saturating_f64_to_i64(low),
                                                       korvex_spaces::saturating_f64_to_i64(high)};
  return BoxBounds::Uniform{low, high};
}

// The dtype has to be resolved before box_bounds runs, because it decides between integer and
// floating bounds. With dtype None, low 0 and high 255 become a Float32 box with Uniform bounds.
nb::object box_space_spec(nb::handle low, nb::handle high, nb::handle shape, nb::handle dtype) {
  double lo = arg_f64(low, "low");
  double hi = arg_f64(high, "high");
  std::vector<std::int64_t> dims = arg_i64_vec(shape, "shape");
  DType resolved = parse_dtype(arg_opt_str(dtype, "dtype"), DType::Float32);
  korvex_spaces::BoxSpaceBuilder builder{std::move(dims), box_bounds(lo, hi, resolved), resolved};
  return space_spec_to_pyobject(std::move(builder).build());
}

// The count and start are passed on as given; a count that is not positive comes back as an error
// from build() and is raised as ValueError.
nb::object discrete_space_spec(nb::handle n, nb::handle start, nb::handle dtype) {
  std::int64_t count = arg_i64(n, "n");
  std::int64_t first = arg_i64(start, "start");
  DType resolved = parse_dtype(arg_opt_str(dtype, "dtype"), DType::Int64);
  return space_spec_to_pyobject(korvex_spaces::DiscreteBuilder{count, first, resolved}.build());
}

nb::object multi_binary_space_spec(nb::handle shape, nb::handle dtype) {
  std::vector<std::int64_t> dims = arg_i64_vec(shape, "shape");
  DType resolved = parse_dtype(arg_opt_str(dtype, "dtype"), DType::Uint8);
  return space_spec_to_pyobject(korvex_spaces::MultiBinaryBuilder{std::move(dims), resolved}.build());
}

nb::object multi_discrete_space_spec(nb::handle nvec, nb::handle dtype) {
  std::vector<std::int64_t> counts = arg_i64_vec(nvec, "nvec");
  DType resolved = parse_dtype(arg_opt_str(dtype, "dtype"), DType::Int64);
  korvex_spaces::MultiDiscreteBuilder builder;
  // The size must be read before counts is moved from on the next line. For nvec [3, 5] the shape
  // is {2}, so specs made here are always one-dimensional and describe their nvec as a flat list.
  builder.shape = {static_cast<std::int64_t>(counts.size())};
  builder.nvec = std::move(counts);
  builder.dtype = resolved;
  return space_spec_to_pyobject(std::move(builder).build());
}

nb::object text_space_spec(nb::handle max_length, nb::handle min_length, nb::handle charset) {
  std::int64_t max_len = arg_i64(max_length, "max_length");
  std::int64_t min_len = arg_i64(min_length, "min_length");
  std::string chars = arg_opt_str(charset, "charset").value_or(std::string());
  // The builder takes the minimum before the maximum, the reverse of the Python signature. Both
  // are int64, so a swap would compile without complaint.
  return space_spec_to_pyobject(korvex_spaces::TextBuilder{std::move(chars), min_len, max_len}.build());
}

nb::object dict_space_spec(nb::handle entries) {
  if (!PyDict_Check(entries.ptr())) raise_not_instance(entries, "dict");
  // PyDict_Items makes a new list, so the loop is not disturbed if Python code run while reading
  // an entry changes the dict. The list also keeps alive the borrowed pairs, keys and values used
  // below.
  nb::object items = check(PyDict_Items(entries.ptr()));
  std::vector<std::pair<std::string, SpaceSpec>> pairs;
  for (Py_ssize_t i = 0; i < PyList_Size(items.ptr()); ++i) {
    nb::handle pair = PyList_GetItem(items.ptr(), i);
    std::string key = with_param_note("entries", [&] { return extract_str(PyTuple_GetItem(pair.ptr(), 0)); });
    // Yields a copy, so the new Dict spec shares nothing with the object passed in.
    auto spec = extract_space_spec(PyTuple_GetItem(pair.ptr(), 1));
    if (!spec) raise_type_error("dict entry " + korvex_base::quoted(key) + " is not a Korvex space or SpaceSpec");
    // The key is moved only here, after the error message above has had its chance to use it.
    pairs.emplace_back(std::move(key), std::move(*spec));
  }
  return space_spec_to_pyobject(korvex_spaces::DictSpaceBuilder{}.extend(std::move(pairs)).build());
}

// Items are added in iteration order, which becomes the element order of the Tuple spec. A wrong
// item raises at once, and the partly filled builder is simply dropped.
nb::object tuple_space_spec(nb::handle spaces) {
  korvex_spaces::TupleSpaceBuilder builder;
  for_each_item(spaces, [&](nb::handle item) {
    auto spec = extract_space_spec(item);
    if (!spec) raise_type_error("tuple item is not a Korvex space or SpaceSpec");
    builder.with(std::move(*spec));
  });
  return space_spec_to_pyobject(std::move(builder).build());
}

}  // namespace

void register_spec_functions(nb::module_& m) {
  // Every parameter accepts None at the binding level, so a bad value reaches
  // the converters above and is reported with its parameter's name.
  auto arg = [](const char* name) { return nb::arg(name).none(); };
  m.def(
      "space_spec_from_gym_space", [](nb::handle space) { return space_spec_to_py(parse_space(space)); },
      arg("space"), nb::sig("def space_spec_from_gym_space(space)"),
      "The `SpaceSpec` of a Gymnasium space (of `gym`'s when Gymnasium is not installed).\n\n"
      "Box, Discrete, MultiBinary, MultiDiscrete, Text, Dict and Tuple spaces are taken,\n"
      "nested ones included; any other raises TypeError.");
  // The names are matched to the C++ parameters by position. All of those are plain handles, so
  // names listed in another order would still compile but send values to the wrong converter.
  m.def("box_space_spec", &box_space_spec, arg("low"), arg("high"), arg("shape"), arg("dtype") = nb::none(),
        nb::sig("def box_space_spec(low, high, shape, dtype=None)"),
        "A Box spec with the bounds `low` and `high` for every element.\n\n"
        "shape: a list of ints; dtype: a dtype name, \"float32\" when None. A low of -inf\n"
        "with a high of inf makes the box unbounded. Raises ValueError for an invalid\n"
        "spec or dtype.");
  // Defaults arrive as Python objects too: an omitted start goes through arg_i64 like a given one,
  // and an omitted dtype arrives as None.
  m.def("discrete_space_spec", &discrete_space_spec, arg("n"), arg("start") = 0, arg("dtype") = nb::none(),
        nb::sig("def discrete_space_spec(n, start=0, dtype=None)"),
        "A Discrete spec of the `n` values `start` .. `start + n - 1` (dtype \"int64\"\n"
        "when None). Raises ValueError when n is not positive.");
  m.def("multi_binary_space_spec", &multi_binary_space_spec, arg("shape"), arg("dtype") = nb::none(),
        nb::sig("def multi_binary_space_spec(shape, dtype=None)"),
        "A MultiBinary spec: 0 or 1 in every element of `shape` (dtype \"uint8\" when None).");
  m.def("multi_discrete_space_spec", &multi_discrete_space_spec, arg("nvec"), arg("dtype") = nb::none(),
        nb::sig("def multi_discrete_space_spec(nvec, dtype=None)"),
        "A MultiDiscrete spec of shape `[len(nvec)]`: element i takes `nvec[i]` values\n"
        "from 0 (dtype \"int64\" when None).");
  m.def("text_space_spec", &text_space_spec, arg("max_length"), arg("min_length") = 1, arg("charset") = nb::none(),
        nb::sig("def text_space_spec(max_length, min_length=1, charset=None)"),
        "A Text spec: strings of `min_length` to `max_length` characters taken from\n"
        "`charset` (a str; None puts no limit on the characters).");
  m.def("dict_space_spec", &dict_space_spec, arg("entries"), nb::sig("def dict_space_spec(entries)"),
        "A Dict spec from a dict of str keys to `SpaceSpec` or `Space` objects; its\n"
        "entries are sorted by key.");
  m.def("tuple_space_spec", &tuple_space_spec, arg("spaces"), nb::sig("def tuple_space_spec(spaces)"),
        "A Tuple spec from a sequence of `SpaceSpec` or `Space` objects, in order.");
}

}  // namespace korvex_py
