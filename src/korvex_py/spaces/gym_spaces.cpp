// Gymnasium space readers and writers. Gymnasium and NumPy are reached only
// through Python calls; their exceptions are passed on unchanged.
#include "korvex_py/spaces/gym_spaces.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "korvex_base/text.hpp"
#include "korvex_py/spaces/dtypes.hpp"
#include "korvex_py/spaces/spaces.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/py_support.hpp"
#include "korvex_spaces/builders.hpp"

namespace korvex_py {

using namespace nb::literals;
using korvex_spaces::BoxBounds;
using korvex_spaces::SpaceSpec;

namespace {

// Reads Gymnasium spaces into native specs and builds Gymnasium spaces from them. `parse_space`
// picks a reader by class and `make_space` a writer by spec type; Dict and Tuple call back into
// these two, so the nesting guard counts each level. Box bounds travel along two routes: bool and
// integer dtypes as raw element bytes, which keeps large 64-bit values exact, and the others as
// doubles. Optional attributes are read leniently, while a missing required one raises.
constexpr const char* kParseWhere = " while reading a space";
constexpr const char* kMakeWhere = " while building a space";

// 62 distinct one-byte characters. `is_alphanumeric_set` depends on there being no repeats, and
// the order is the one in which such a charset is stored.
constexpr std::string_view kAlphanumeric = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The characters of Python's `string.printable` in the same order, used when a spec with an empty
// charset is turned into a Text space.
constexpr std::string_view kPrintable =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ \t\n\r\x0b\x0c";

// Lets the readers end in one expression: a refused build becomes a ValueError, a good one is
// moved out.
SpaceSpec built(korvex_spaces::SpecResult result) {
  if (!result) raise_value_error(korvex_spaces::to_string(result.error()));
  return std::move(*result);
}

nb::object attr(nb::handle obj, const char* name) { return check(PyObject_GetAttrString(obj.ptr(), name)); }

// The attribute, or a null object when it is missing (AttributeError).
nb::object optional_attr(nb::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return {};
}

// A class that the module lacks counts as no match, so a package without one of the space kinds
// can still be used for the others. An `isinstance` check that itself raises is passed on.
bool is_gym_instance(nb::handle obj, nb::handle spaces, const char* class_name) {
  PyObject* cls = PyObject_GetAttrString(spaces.ptr(), class_name);
  if (!cls) {
    PyErr_Clear();
    return false;
  }
  nb::object owned = nb::steal(cls);
  int result = PyObject_IsInstance(obj.ptr(), cls);
  if (result < 0) throw nb::python_error();
  return result == 1;
}

// Codes 1 to 9 are bool, the unsigned and the signed integers, in the order of the table in
// `buffer_format`. Unspecified falls outside and takes the route through doubles.
bool is_integer_path(korvex_spaces::DType dtype) {
  auto code = static_cast<int>(dtype);
  return code >= 1 && code <= 9;
}

// Numbers of an array-like in row-major order. A fast whole-array cast first;
// objects NumPy cannot cast are walked item by item, never into text, which
// would iterate to itself forever.
void flatten_f64_into(nb::handle obj, std::vector<double>& out);

// Pushes a number and iterates over anything else, depth first: [[1, 2], [3]] gives 1, 2, 3
// although its rows differ in length.
void flatten_f64_items(nb::handle obj, std::vector<double>& out) {
  NestingGuard guard(kParseWhere);
  double v = PyFloat_AsDouble(obj.ptr());
  // -1.0 is a legal bound as well as the error mark; only a pending exception tells the two apart.
  if (!(v == -1.0 && PyErr_Occurred())) {
    out.push_back(v);
    return;
  }
  PyErr_Clear();
  // Bytes are refused along with text, because iterating over them yields integers that would pass
  // for bounds.
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()))
    raise_type_error("Box bounds must be numbers, got " + py_type_name(obj));
  for_each_item(obj, [&](nb::handle item) { flatten_f64_items(item, out); });
}

void flatten_f64_into(nb::handle obj, std::vector<double>& out) {
  nb::object numpy = numpy_module();
  PyObject* cast = PyObject_CallMethod(numpy.ptr(), "ascontiguousarray", "Os", obj.ptr(), "float64");
  if (cast) {
    nb::object arr = nb::steal(cast);
    nb::object bytes = call_method0(arr, "tobytes");
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw nb::python_error();
    std::size_t start = out.size();
    // Appends after whatever `out` already holds: 48 bytes of float64 add six values.
    out.resize(start + static_cast<std::size_t>(size) / sizeof(double));
    std::memcpy(out.data() + start, data, static_cast<std::size_t>(size) / sizeof(double) * sizeof(double));
    return;
  }
  PyErr_Clear();
  flatten_f64_items(obj, out);
}

// A scalar bound spreads over all of `dims`, and one that already has this shape keeps its values;
// shapes that don't fit raise NumPy's error. The result can be a view with repeated elements, so
// the readers below ask NumPy for contiguous data.
nb::object broadcast_to(nb::handle numpy, nb::handle value, const std::vector<std::int64_t>& dims) {
  nb::object arr = numpy.attr("asarray")(value);
  return numpy.attr("broadcast_to")(arr, dims_to_py(dims));
}

// NumPy converts straight into the target dtype with no double in between. The int64 value
// 9007199254740993 survives this way, while a double would round it to 9007199254740992.
korvex_spaces::Bytes typed_bytes_from_np(nb::handle numpy, korvex_spaces::DType dtype, nb::handle arr) {
  std::string_view name = dtype_name(dtype);
  nb::object converted = arr.attr("astype")(numpy.attr("dtype")(nb::str(name.data(), name.size())));
  nb::object contiguous = numpy.attr("ascontiguousarray")(converted);
  nb::object bytes = call_method0(contiguous, "tobytes");
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw nb::python_error();
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  return korvex_spaces::Bytes(p, p + size);
}

// Compares each element with the first as raw bytes. Empty input counts as not uniform, because
// the caller goes on to keep the first element. `size` must not be zero.
bool uniform_elements(const korvex_spaces::Bytes& bytes, std::size_t size) {
  if (bytes.empty() || bytes.size() % size != 0) return false;
  for (std::size_t i = size; i < bytes.size(); i += size)
    if (std::memcmp(bytes.data(), bytes.data() + i, size) != 0) return false;
  return true;
}

// Comparing bits keeps 0.0 and -0.0 apart and lets a NaN equal itself when its bit pattern is the
// same, which `==` would do the other way round.
bool all_same_bits(const std::vector<double>& values) {
  if (values.empty()) return false;
  auto first = std::bit_cast<std::uint64_t>(values.front());
  return std::all_of(values.begin(), values.end(),
                     [first](double v) { return std::bit_cast<std::uint64_t>(v) == first; });
}

// Picks the most compact form that keeps the values. A float Box of shape (2, 2) with low 0 and
// high 1 becomes Uniform{0, 1}; a single differing element on either side stores all four values
// of both sides.
BoxBounds build_box_bounds(const std::vector<std::int64_t>& dims, korvex_spaces::DType dtype, nb::handle low,
                           nb::handle high) {
  nb::object numpy = numpy_module();
  nb::object low_arr = broadcast_to(numpy, low, dims);
  nb::object high_arr = broadcast_to(numpy, high, dims);
  if (is_integer_path(dtype)) {
    korvex_spaces::Bytes lows = typed_bytes_from_np(numpy, dtype, low_arr);
    korvex_spaces::Bytes highs = typed_bytes_from_np(numpy, dtype, high_arr);
    const std::size_t size = korvex_spaces::element_size(dtype);
    if (uniform_elements(lows, size) && uniform_elements(highs, size)) {
      // Keeps the first element to stand for all of them: four equal int32 values shrink from 16
      // bytes to 4. It exists because `uniform_elements` has turned away empty input.
      lows.resize(size);
      highs.resize(size);
      return BoxBounds::TypedUniform{std::move(lows), std::move(highs)};
    }
    return BoxBounds::TypedElementwise{std::move(lows), std::move(highs)};
  }
  std::vector<double> lows;
  std::vector<double> highs;
  flatten_f64_into(low_arr, lows);
  flatten_f64_into(high_arr, highs);
  // Tested ahead of the uniform form, which bounds of -inf and +inf would match as well. `all_of`
  // is true for no elements, so a float Box with a zero-length dimension counts as unbounded.
  const bool unbounded =
      std::all_of(lows.begin(), lows.end(), [](double v) { return std::isinf(v) && v < 0; }) &&
      std::all_of(highs.begin(), highs.end(), [](double v) { return std::isinf(v) && v > 0; });
  if (unbounded) return BoxBounds::Unbounded{true};
  if (all_same_bits(lows) && all_same_bits(highs)) return BoxBounds::Uniform{lows.front(), highs.front()};
  return BoxBounds::Elementwise{std::move(lows), std::move(highs)};
}

SpaceSpec parse_box(nb::handle obj) {
  std::vector<std::int64_t> dims = extract_shape(attr(obj, "shape"));
  korvex_spaces::DType dtype = extract_dtype(attr(obj, "dtype"));
  nb::object low = attr(obj, "low");
  nb::object high = attr(obj, "high");
  // Needs `dims` intact, so it has to run before the shape is moved into the spec.
  BoxBounds bounds = build_box_bounds(dims, dtype, low, high);
  return SpaceSpec(std::move(dims), dtype, korvex_spaces::BoxSpec{std::move(bounds)});
}

SpaceSpec parse_discrete(nb::handle obj) {
  std::int64_t n = extract_i64(attr(obj, "n"));
  std::int64_t start = 0;
  // `start` is optional: an absent attribute, or a Python error while reading it, leaves 0. Errors
  // from the required `n` pass through to the caller.
  try {
    if (nb::object s = optional_attr(obj, "start"); s.is_valid()) start = extract_i64(s);
  } catch (nb::python_error&) {
    start = 0;
  }
  return SpaceSpec({}, korvex_spaces::DType::Int64, korvex_spaces::DiscreteSpec{n, start});
}

// Conversion failures of a reading attempt move on to the next form; an
// exhausted nesting budget stays raised.
template <typename F>
auto try_read(F&& f) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (nb::python_error& e) {
    // Without this a too deeply nested object would look like a mere wrong form, and the next form
    // would be tried on it.
    if (e.matches(PyExc_RecursionError)) throw;
    return std::nullopt;
  }
}

// `n` may be an integer, a sequence or an array-like, tried in that order: 5 goes to the scalar
// builder and (2, 3) becomes the shape {2, 3}.
SpaceSpec parse_multibinary(nb::handle obj) {
  nb::object n = attr(obj, "n");
  if (auto scalar = try_read([&] { return extract_i64(n); }))
    return built(korvex_spaces::MultiBinaryBuilder::scalar(*scalar).build());
  std::optional<std::vector<std::int64_t>> shape;
  // A str is kept out of the sequence attempt; it then fails at `tolist`, which it doesn't have.
  if (!PyUnicode_Check(n.ptr())) shape = try_read([&] { return extract_i64_vec(n); });
  if (!shape) {
    // This is the last form, so its errors are no longer caught and reach the caller.
    nb::object listed = call_method0(n, "tolist");
    if (PyUnicode_Check(listed.ptr())) raise_type_error("Can't extract `str` to `Vec`");
    shape = extract_i64_vec(listed);
  }
  return built(korvex_spaces::MultiBinaryBuilder{std::move(*shape), korvex_spaces::DType::Uint8}.build());
}

// `tolist` turns a NumPy array into nested lists. [3, 2, 4] reads as flat counts, while [[3, 2],
// [4, 5]] fails the flat attempt and is read as a matrix of two rows.
SpaceSpec parse_multidiscrete(nb::handle obj) {
  nb::object nvec = attr(obj, "nvec");
  if (has_attr(nvec, "tolist")) nvec = call_method0(nvec, "tolist");
  if (PyUnicode_Check(nvec.ptr())) raise_type_error("Can't extract `str` to `Vec`");
  if (auto flat = try_read([&] { return extract_i64_vec(nvec); })) {
    korvex_spaces::MultiDiscreteBuilder builder;
    // One axis, as long as the list of counts: [3, 2, 4] gives the shape {3}.
    builder.shape = {static_cast<std::int64_t>(flat->size())};
    builder.nvec = std::move(*flat);
    builder.dtype = korvex_spaces::DType::Int64;
    return built(std::move(builder).build());
  }
  // Not wrapped in `try_read`, so a bad count raises here. So does a third axis, since the items
  // of a row would then be lists and not integers.
  std::vector<std::vector<std::int64_t>> rows =
      extract_vec<std::vector<std::int64_t>>(nvec, [](nb::handle row) { return extract_i64_vec(row); });
  return built(korvex_spaces::MultiDiscreteBuilder::matrix(rows).build());
}

// Items of an iterable joined as text; none when the object cannot be iterated.
std::optional<std::vector<std::string>> iterable_text_items(nb::handle obj) {
  PyObject* iter = PyObject_GetIter(obj.ptr());
  // Only a failure to start iterating gives an empty result. An item that isn't text, or an error
  // halfway through, is raised.
  if (!iter) {
    PyErr_Clear();
    return std::nullopt;
  }
  nb::object owned = nb::steal(iter);
  std::vector<std::string> items;
  for_each_in_iterator(owned, [&](nb::handle item) { items.push_back(extract_str(item)); });
  return items;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += s;
  return out;
}

// Sorts by bytes, which for UTF-8 is also code point order: the set {b, a, C} gives `Cab` in each
// process.
std::optional<std::string> sorted_join(nb::handle obj) {
  auto items = iterable_text_items(obj);
  if (!items) return std::nullopt;
  std::sort(items->begin(), items->end());
  return join(*items);
}

// Goes from ordered sources to unordered ones: `characters` and `character_list` keep their order,
// while `character_set` and a `charset` that isn't a str are sorted. An attribute that is missing
// or can't be iterated falls through to the next one, and with none usable the result is empty.
std::string text_charset(nb::handle obj) {
  if (nb::object chars = optional_attr(obj, "characters"); chars.is_valid() && PyUnicode_Check(chars.ptr()))
    return extract_str(chars);
  if (nb::object list = optional_attr(obj, "character_list"); list.is_valid())
    if (auto items = iterable_text_items(list)) return join(*items);
  if (nb::object set = optional_attr(obj, "character_set"); set.is_valid())
    if (auto text = sorted_join(set)) return *text;
  nb::object charset = optional_attr(obj, "charset");
  if (!charset.is_valid() || charset.is_none()) return {};
  if (PyUnicode_Check(charset.ptr())) return extract_str(charset);
  return sorted_join(charset).value_or(std::string());
}

// With exactly 62 code points and all 62 characters found, there is no room for a repeat or a
// foreign character, so order need not be compared.
bool is_alphanumeric_set(const std::string& charset) {
  if (korvex_base::count_code_points(charset) != kAlphanumeric.size()) return false;
  return std::all_of(kAlphanumeric.begin(), kAlphanumeric.end(),
                     [&](char c) { return charset.find(c) != std::string::npos; });
}

SpaceSpec parse_text(nb::handle obj) {
  std::int64_t max_length = extract_i64(attr(obj, "max_length"));
  std::int64_t min_length = 1;
  // `min_length` is optional and falls back to 1, while a missing `max_length` has already raised
  // above.
  try {
    if (nb::object m = optional_attr(obj, "min_length"); m.is_valid()) min_length = extract_i64(m);
  } catch (nb::python_error&) {
    min_length = 1;
  }
  std::string charset = text_charset(obj);
  // Gymnasium's default set is kept (in one fixed order, since a set's order
  // changes from process to process): an empty charset would come back as
  // the printable set, whose samples that environment refuses.
  if (is_alphanumeric_set(charset)) charset = std::string(kAlphanumeric);
  return built(korvex_spaces::TextBuilder{std::move(charset), min_length, max_length}.build());
}

// str(key), with undecodable text replaced; empty when str() raises.
std::string key_text(nb::handle key) {
  if (PyUnicode_Check(key.ptr())) {
    // With `replace`, a lone surrogate becomes `?`; strict UTF-8 encoding would raise on it.
    PyObject* encoded = PyUnicode_AsEncodedString(key.ptr(), "utf-8", "replace");
    if (!encoded) throw nb::python_error();
    nb::object owned = nb::steal(encoded);
    return std::string(PyBytes_AsString(encoded), static_cast<std::size_t>(PyBytes_Size(encoded)));
  }
  PyObject* text = PyObject_Str(key.ptr());
  if (!text) {
    PyErr_Clear();
    return {};
  }
  nb::object owned = nb::steal(text);
  // Goes one level deep at most, because `PyObject_Str` returns a str and that takes the first
  // branch. An integer key 1 ends up as the text `1`.
  return key_text(owned);
}

// Iterates over the live dict while `parse_space` may run Python code that changes it, hence the
// two checks in the loop.
SpaceSpec parse_dict(nb::handle obj) {
  nb::object spaces = attr(obj, "spaces");
  if (!PyDict_Check(spaces.ptr())) raise_not_instance(spaces, "dict");
  std::vector<std::pair<std::string, SpaceSpec>> entries;
  const Py_ssize_t size = PyDict_Size(spaces.ptr());
  Py_ssize_t pos = 0;
  Py_ssize_t seen = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (true) {
    // Comes before each step, because `pos` is meaningless once entries have been added or
    // removed.
    if (PyDict_Size(spaces.ptr()) != size) raise_runtime_error("dictionary changed size during iteration");
    if (!PyDict_Next(spaces.ptr(), &pos, &key, &value)) break;
    // Catches what the size check can't see: one key deleted and another added between steps
    // leaves the size as it was, yet the walk could go on past the original count.
    if (++seen > size) raise_runtime_error("dictionary keys changed during iteration");
    // `PyDict_Next` only lends its references. Owning both keeps key and value alive if the dict
    // drops them while the value is being parsed.
    nb::object k = nb::borrow(key);
    nb::object v = nb::borrow(value);
    std::string text = key_text(k);
    entries.emplace_back(std::move(text), parse_space(v));
  }
  return built(korvex_spaces::DictSpaceBuilder{}.extend(std::move(entries)).build());
}

SpaceSpec parse_tuple(nb::handle obj) {
  nb::object spaces = attr(obj, "spaces");
  if (!PyTuple_Check(spaces.ptr())) raise_not_instance(spaces, "tuple");
  korvex_spaces::TupleSpaceBuilder builder;
  // The items are borrowed from the tuple, which `spaces` keeps alive for the whole loop.
  for (Py_ssize_t i = 0; i < PyTuple_Size(spaces.ptr()); ++i)
    builder.with(parse_space(PyTuple_GetItem(spaces.ptr(), i)));
  return built(std::move(builder).build());
}

// `frombuffer` gives a read-only view of the bytes object, so the copy is what makes the array
// writable and independent of it. The shape is applied last, in row-major order.
nb::object typed_bytes_to_np(nb::handle numpy, const korvex_spaces::Bytes& data, nb::handle dt,
                             const std::vector<std::int64_t>& dims) {
  nb::object raw = nb::bytes(data.data(), data.size());
  nb::object arr = numpy.attr("frombuffer")(raw, "dtype"_a = dt);
  return call_method0(arr, "copy").attr("reshape")(dims_to_py(dims));
}

// The reverse of `build_box_bounds`: whichever form the bounds are stored in, `low` and `high` end
// up as full arrays of the spec's shape and dtype.
nb::object make_box_space(nb::handle spaces, const SpaceSpec& spec) {
  const auto* box = spec.as_box();
  if (!box) raise_value_error("missing box detail");
  nb::object numpy = numpy_module();
  nb::object dt = dtype_to_py(spec.dtype);
  nb::list dims = dims_to_py(spec.shape);
  if (!box->bounds) raise_value_error("missing bounds");
  nb::object low;
  nb::object high;
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, BoxBounds::Unbounded>) {
          // NumPy fills an integer array with infinity as garbage bounds and
          // only warns; a space with wrong bounds must never come back.
          if (!korvex_spaces::is_float(spec.dtype) && spec.dtype != korvex_spaces::DType::Unspecified)
            raise_overflow_error(fmt::format(
                "cannot convert float infinity to integer: an unbounded Box of dtype {} has no integer bounds",
                spec.dtype));
          nb::object inf = numpy.attr("inf");
          nb::object neg_inf = check(PyNumber_Negative(inf.ptr()));
          low = numpy.attr("full")(dims, neg_inf, dt);
          high = numpy.attr("full")(dims, inf, dt);
        } else if constexpr (std::is_same_v<B, BoxBounds::Uniform>) {
          low = numpy.attr("full")(dims, nb::float_(b.low), dt);
          high = numpy.attr("full")(dims, nb::float_(b.high), dt);
        } else if constexpr (std::is_same_v<B, BoxBounds::Elementwise>) {
          auto side = [&](const std::vector<double>& values) {
            nb::list items;
            for (double v : values) items.append(nb::float_(v));
            return numpy.attr("array")(items, dt).attr("reshape")(dims);
          };
          low = side(b.low);
          high = side(b.high);
        } else if constexpr (std::is_same_v<B, BoxBounds::TypedUniform>) {
          auto side = [&](const korvex_spaces::Bytes& bytes) {
            // Reading the element back through a one-item array gives a NumPy scalar of the exact
            // dtype, so a large 64-bit bound doesn't pass through a double.
            nb::object one = typed_bytes_to_np(numpy, bytes, dt, {1});
            nb::object element = one[nb::int_(0)];
            return numpy.attr("full")(dims, element, dt);
          };
          low = side(b.low);
          high = side(b.high);
        } else {
          // The form that is left holds the bytes of all elements, which only need a dtype and a
          // shape.
          low = typed_bytes_to_np(numpy, b.low, dt, spec.shape);
          high = typed_bytes_to_np(numpy, b.high, dt, spec.shape);
        }
      },
      box->bounds->form);
  return spaces.attr("Box")(low, high, "shape"_a = dims, "dtype"_a = dt);
}

nb::object make_discrete_space(nb::handle spaces, const SpaceSpec& spec) {
  const auto* d = spec.as_discrete();
  if (!d) raise_value_error("spec.discrete missing");
  nb::object cls = attr(spaces, "Discrete");
  nb::dict kwargs;
  kwargs["n"] = nb::int_(d->n);
  // A start of 0 is the default and is left out, so the call also suits a `Discrete` class that
  // takes no `start`.
  if (d->start != 0) kwargs["start"] = nb::int_(d->start);
  PyObject* made = PyObject_Call(cls.ptr(), nb::tuple().ptr(), kwargs.ptr());
  if (made) return nb::steal(made);
  PyErr_Clear();
  return cls(nb::int_(d->n));
}

nb::object make_multibinary_space(nb::handle spaces, const SpaceSpec& spec) {
  if (!spec.as_multi_binary()) raise_value_error("spec.multi_binary missing");
  // A single axis is passed as a plain integer, so shape {5} gives MultiBinary(5) and not
  // MultiBinary([5]). `parse_multibinary` reads back either form.
  if (spec.shape.size() == 1) return spaces.attr("MultiBinary")(nb::int_(spec.shape[0]));
  return spaces.attr("MultiBinary")(dims_to_py(spec.shape));
}

nb::object make_multidiscrete_space(nb::handle spaces, const SpaceSpec& spec) {
  const auto* md = spec.as_multi_discrete();
  if (!md) raise_value_error("spec.multi_discrete missing");
  nb::object numpy = numpy_module();
  nb::object dt = dtype_to_py(spec.dtype);
  nb::list values;
  for (std::int64_t v : md->nvec) values.append(nb::int_(v));
  nb::object arr = numpy.attr("array")(values, dt);
  // The counts are stored flat: six of them with shape {2, 3} become two rows of three. A single
  // axis needs no reshape.
  if (spec.shape.size() > 1) arr = arr.attr("reshape")(dims_to_py(spec.shape));
  return spaces.attr("MultiDiscrete")(arr, "dtype"_a = dt);
}

nb::object make_text_space(nb::handle spaces, const SpaceSpec& spec) {
  const auto* t = spec.as_text();
  if (!t) raise_value_error("spec.text missing");
  // The view refers either to the constant or to the spec's own text, and both outlive the call.
  std::string_view charset = t->charset.empty() ? kPrintable : std::string_view(t->charset);
  return spaces.attr("Text")("min_length"_a = nb::int_(t->min_length), "max_length"_a = nb::int_(t->max_length),
                             "charset"_a = nb::str(charset.data(), charset.size()));
}

nb::object make_dict_space(nb::handle spaces, const SpaceSpec& spec) {
  const auto* d = spec.as_dict();
  if (!d) raise_value_error("missing dict detail");
  // The loop below uses one index for both lists, so unequal lengths would read past the end of
  // the shorter one.
  if (d->keys.size() != d->spaces.size()) raise_value_error("DictSpec.keys/spaces length mismatch");
  nb::dict out;
  for (std::size_t i = 0; i < d->keys.size(); ++i)
    out[nb::str(d->keys[i].data(), d->keys[i].size())] = make_space(d->spaces[i]);
  return spaces.attr("Dict")(out);
}

nb::object make_tuple_space(nb::handle spaces, const SpaceSpec& spec) {
  const auto* t = spec.as_tuple();
  if (!t) raise_value_error("missing tuple detail");
  nb::object items = check(PyTuple_New(static_cast<Py_ssize_t>(t->spaces.size())));
  // `PyTuple_SetItem` takes ownership of each new space, hence `release()`.
  for (std::size_t i = 0; i < t->spaces.size(); ++i)
    PyTuple_SetItem(items.ptr(), static_cast<Py_ssize_t>(i), make_space(t->spaces[i]).release().ptr());
  return spaces.attr("Tuple")(items);
}

}  // namespace

// Prefers `gymnasium` and falls back to `gym`. The first import's error is dropped, so when both
// fail the caller sees the one about `gym`.
nb::object import_gym() {
  PyObject* gym = PyImport_ImportModule("gymnasium");
  if (gym) return nb::steal(gym);
  PyErr_Clear();
  return import_module("gym");
}

// (2, 3) and [2, 3] both give {2, 3}, and an empty tuple gives the empty shape of a scalar. A
// tuple is indexed directly; other objects are iterated.
std::vector<std::int64_t> extract_shape(nb::handle obj) {
  std::vector<std::int64_t> dims;
  if (PyTuple_Check(obj.ptr())) {
    for (Py_ssize_t i = 0; i < PyTuple_Size(obj.ptr()); ++i) dims.push_back(extract_i64(PyTuple_GetItem(obj.ptr(), i)));
    return dims;
  }
  for_each_item(obj, [&](nb::handle item) { dims.push_back(extract_i64(item)); });
  return dims;
}

nb::list dims_to_py(const std::vector<std::int64_t>& dims) {
  nb::list out;
  for (std::int64_t d : dims) out.append(nb::int_(d));
  return out;
}

SpaceSpec parse_space(nb::handle obj) {
  NestingGuard guard(kParseWhere);
  // Returns before Gymnasium is imported, so an object that yields a native spec skips the class
  // tests below.
  if (auto spec = extract_space_spec(obj)) return std::move(*spec);
  nb::object gym = import_gym();
  nb::object spaces = attr(gym, "spaces");
  // These are `isinstance` tests in a fixed order and the first match wins, so an instance of a
  // Box subclass is read as a Box.
  if (is_gym_instance(obj, spaces, "Box")) return parse_box(obj);
  if (is_gym_instance(obj, spaces, "Discrete")) return parse_discrete(obj);
  if (is_gym_instance(obj, spaces, "MultiBinary")) return parse_multibinary(obj);
  if (is_gym_instance(obj, spaces, "MultiDiscrete")) return parse_multidiscrete(obj);
  if (is_gym_instance(obj, spaces, "Text")) return parse_text(obj);
  if (is_gym_instance(obj, spaces, "Dict")) return parse_dict(obj);
  if (is_gym_instance(obj, spaces, "Tuple")) return parse_tuple(obj);
  raise_type_error("Unsupported space type: " + py_type_name(obj));
}

nb::object make_space(const SpaceSpec& spec) {
  NestingGuard guard(kMakeWhere);
  // Runs before the type is looked at, so without either package even an unspecified spec raises
  // the import error first.
  nb::object gym = import_gym();
  nb::object spaces = attr(gym, "spaces");
  switch (spec.type()) {
    case korvex_spaces::SpaceType::Unspecified: raise_value_error("spec missing");
    case korvex_spaces::SpaceType::Box: return make_box_space(spaces, spec);
    case korvex_spaces::SpaceType::Discrete: return make_discrete_space(spaces, spec);
    case korvex_spaces::SpaceType::MultiBinary: return make_multibinary_space(spaces, spec);
    case korvex_spaces::SpaceType::MultiDiscrete: return make_multidiscrete_space(spaces, spec);
    case korvex_spaces::SpaceType::Text: return make_text_space(spaces, spec);
    case korvex_spaces::SpaceType::Dict: return make_dict_space(spaces, spec);
    case korvex_spaces::SpaceType::Tuple: return make_tuple_space(spaces, spec);
  }
  // Each case above returns or raises, so this is reached only by a type value outside the listed
  // ones.
  raise_value_error("spec missing");
}

}  // namespace korvex_py
