// Python objects to space values: per-kind readers, the array-like leaf
// encoder (Tensor fast path, NumPy path with whole-array checks, neutral
// per-element path) and the conformance step.
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "korvex_base/float_text.hpp"
#include "korvex_py/spaces/dtypes.hpp"
#include "korvex_py/spaces/tensor.hpp"
#include "korvex_py/spaces/value_codec.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/normalization.hpp"
#include "korvex_py/support/py_support.hpp"
#include "korvex_spaces/conform.hpp"

namespace korvex_py {

using korvex_spaces::ByteSpan;
using korvex_spaces::Bytes;
using korvex_spaces::DType;
using korvex_spaces::SpaceSpec;
using korvex_spaces::SpaceType;
using korvex_spaces::SpaceValue;

namespace {

// Shared by the two recursive walks, flatten_scalars and py_any_to_space_value_unchecked, for
// their nesting guards.
constexpr const char* kToValueWhere = " while converting a Python value";

bool is_integer_dtype(DType d) { return korvex_spaces::is_integer(d); }

// --- Tensor fast path -------------------------------------------------------

Bytes tensor_leaf_bytes(const korvex_spaces::Tensor& tensor, const SpaceSpec& spec) {
  // Unspecified counts as float32 on both sides, so an unspecified tensor fits a float32 space and
  // the reverse.
  const DType tensor_dtype = tensor.dtype() == DType::Unspecified ? DType::Float32 : tensor.dtype();
  const DType space_dtype = spec.dtype == DType::Unspecified ? DType::Float32 : spec.dtype;
  if (tensor_dtype != space_dtype)
    raise_value_error(fmt::format("tensor dtype {} does not match space dtype {}", dtype_name(tensor_dtype),
                                  dtype_name(space_dtype)));
  const std::uint64_t space_count = spec_element_count(spec.shape);
  const std::uint64_t tensor_count = tensor.numel();
  // The empty space is handled first because the remainder below would divide by zero. An empty
  // tensor passes for an empty space.
  if (space_count == 0 && tensor_count != 0)
    raise_value_error(fmt::format("tensor has {} elements but the space is empty", tensor_count));
  // Whole multiples are let through as batches: for shape [2, 3], with 6 elements, a tensor of 12
  // passes and one of 7 is refused. An empty tensor passes too, as 0 is a multiple of 6.
  if (space_count != 0 && tensor_count % space_count != 0)
    raise_value_error(fmt::format("tensor element count {} is not a multiple of the space element count {}",
                                  tensor_count, space_count));
  auto bytes = tensor.to_contiguous_bytes();
  return Bytes(bytes.span().begin(), bytes.span().end());
}

// --- NumPy path -------------------------------------------------------------

bool truthy(nb::handle obj) {
  int truth = PyObject_IsTrue(obj.ptr());
  // Truth testing can run Python code and fail, so -1 must not be read as true.
  if (truth < 0) throw nb::python_error();
  return truth != 0;
}

// Tries NumPy's own conversion first. If that fails and the object has a `cpu` method, as tensors
// held on another device do, it is moved to the host and converted again.
nb::object numpy_asarray(nb::handle numpy, nb::handle obj) {
  PyObject* arr = PyObject_CallMethod(numpy.ptr(), "asarray", "O", obj.ptr());
  if (arr) return nb::steal(arr);
  // Constructing python_error takes over the pending exception and clears it, so the attribute
  // lookup below runs without an error set. Without a `cpu` attribute the first error is restored
  // and thrown; otherwise it is dropped.
  nb::python_error first;
  if (!has_attr(obj, "cpu")) {
    first.restore();
    throw nb::python_error();
  }
  nb::object on_host = call_method0(obj, "cpu");
  return numpy.attr("asarray")(on_host);
}

// NumPy's ndarray type, looked up once and kept for the life of the process.
// Two threads may both look it up; either answer is the same object.
PyTypeObject* ndarray_type() {
  static std::atomic<PyObject*> type{nullptr};
  PyObject* known = type.load(std::memory_order_acquire);
  if (known) return reinterpret_cast<PyTypeObject*>(known);
  nb::object numpy = numpy_module();
  // The reference is released from its owner on purpose: the static pointer holds it from here on.
  PyObject* found = nb::getattr(numpy, "ndarray").release().ptr();
  PyObject* expected = nullptr;
  // If another thread stored its pointer first, the exchange fails and writes that pointer into
  // `expected`. The extra reference is then dropped and the stored type returned.
  if (!type.compare_exchange_strong(expected, found, std::memory_order_acq_rel)) {
    Py_DECREF(found);
    return reinterpret_cast<PyTypeObject*>(expected);
  }
  return reinterpret_cast<PyTypeObject*>(found);
}

// Whether a buffer's struct format names exactly `dtype` in this machine's
// byte order.
bool format_is(const char* format, Py_ssize_t itemsize, DType dtype) {
  // A false answer is no error; it only sends the array down the general path.
  if (!format) return false;
  // One of these prefixes is skipped, so "<f" is read as "f". A '>' stays in place, and ">f" then
  // fails the single-character test below.
  if (*format == '@' || *format == '=' || *format == '<') ++format;
  // Exactly one type character must remain, which rules out structured, repeated and complex
  // formats such as "Zd".
  if (format[0] == '\0' || format[1] != '\0') return false;
  const char f = format[0];
  const auto size = static_cast<std::size_t>(itemsize);
  switch (dtype) {
    case DType::Bool: return f == '?' && size == 1;
    case DType::Uint8: return f == 'B' && size == 1;
    case DType::Int8: return f == 'b' && size == 1;
    case DType::Uint16: return f == 'H' && size == 2;
    case DType::Int16: return f == 'h' && size == 2;
    // The C type behind 'L' and 'l' has 4 bytes on some platforms and 8 on others, so the letter
    // alone does not settle the dtype. With size 4 it matches here, with size 8 under the 64-bit
    // cases.
    case DType::Uint32: return (f == 'I' || f == 'L') && size == 4;
    case DType::Int32: return (f == 'i' || f == 'l') && size == 4;
    case DType::Uint64: return (f == 'L' || f == 'Q') && size == 8;
    case DType::Int64: return (f == 'l' || f == 'q') && size == 8;
    case DType::Float16: return f == 'e' && size == 2;
    case DType::Float32: return f == 'f' && size == 4;
    case DType::Float64: return f == 'd' && size == 8;
    // Callers must turn Unspecified into float32 first, as numpy_leaf_bytes does.
    case DType::Unspecified: return false;
  }
  return false;
}

// An ndarray already in the space's dtype and C order is its own encoding:
// its bytes are copied once, with no NumPy call and no range check (every
// element is representable).
std::optional<Bytes> same_dtype_array_bytes(nb::handle obj, DType dtype) {
  std::optional<Bytes> out;
  // The optional stays unset unless the callback runs. A matching array with no elements still
  // sets it, to zero bytes, so "empty" and "not handled" remain distinct.
  with_same_dtype_array(obj, dtype, [&](ByteSpan bytes, std::span<const Py_ssize_t>) {
    out.emplace(bytes.begin(), bytes.end());
  });
  return out;
}

// Encodes in three stages: the direct copy when dtype and layout already fit, then checks over the
// whole array for integer dtypes, then a NumPy cast whose buffer is copied out. The checks must
// come before the cast, since a cast can wrap or truncate values silently.
Bytes numpy_leaf_bytes(nb::handle obj, const SpaceSpec& spec) {
  const DType wanted = spec.dtype == DType::Unspecified ? DType::Float32 : spec.dtype;
  if (auto bytes = same_dtype_array_bytes(obj, wanted)) return std::move(*bytes);
  nb::object numpy = numpy_module();
  std::string_view name_view = dtype_name(spec.dtype);
  nb::str name(name_view.data(), name_view.size());
  nb::object arr = numpy_asarray(numpy, obj);
  nb::object kind = arr.attr("dtype").attr("kind");
  if (is_integer_dtype(spec.dtype) && PyUnicode_Check(kind.ptr()) && PyUnicode_GetLength(kind.ptr()) == 1) {
    std::string k = extract_str(kind);
    bool range_check = false;
    if (k == "f") {
      // An element is integral when rounding leaves it unchanged: 3.0 passes and 2.5, rounded to
      // 2.0, does not. NaN fails since it is unequal to itself, but infinity equals its own
      // rounding, hence the isfinite test.
      nb::object equal = arr.attr("__eq__")(numpy.attr("rint")(arr));
      nb::object integral = numpy.attr("all")(equal.attr("__and__")(numpy.attr("isfinite")(arr)));
      if (!truthy(integral))
        raise_value_error(fmt::format("float value supplied for integer dtype {} is not integral", name_view));
      range_check = true;
    } else if (k == "b" || k == "i" || k == "u") {
      range_check = true;
    }
    if (range_check) {
      nb::object info = numpy.attr("iinfo")(name);
      // The bound is max + 1 with a strict comparison because a float array cannot hold every
      // integer maximum. For int64, 2**63 - 1 would round up to 2**63 as a double and let that
      // value through, whereas 2**63 is exact. For uint8 the bound is 256, so 255 passes and 256
      // does not.
      nb::object upper = info.attr("max").attr("__add__")(nb::int_(1));
      nb::object above_min = arr.attr("__ge__")(info.attr("min"));
      nb::object below_max = arr.attr("__lt__")(upper);
      if (!truthy(numpy.attr("all")(above_min.attr("__and__")(below_max))))
        raise_value_error(
            fmt::format("value supplied for integer dtype {} is not representable in its range", name_view));
    }
  }
  nb::object cast = numpy.attr("asarray")(arr, name);
  // A C-contiguous result is read through its buffer: one copy, no
  // intermediate bytes object. Anything else goes through tobytes().
  Py_buffer view;
  if (PyObject_GetBuffer(cast.ptr(), &view, PyBUF_C_CONTIGUOUS) == 0) {
    const auto* p = static_cast<const std::uint8_t*>(view.buf);
    // The copy is made before the release, as the pointer is only good while the buffer is held.
    Bytes out(p, p + view.len);
    PyBuffer_Release(&view);
    return out;
  }
  // The refused buffer request left a Python error set, which must be cleared before more Python
  // calls. tobytes() then writes the elements in C order whatever the array's layout.
  PyErr_Clear();
  nb::object bytes = call_method0(cast, "tobytes");
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw nb::python_error();
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  return Bytes(p, p + size);
}

// --- neutral path -----------------------------------------------------------

template <typename T>
void append_le(Bytes& out, T value) {
  std::uint8_t raw[sizeof(T)];
  // The bytes are taken in the machine's memory order; on a little-endian machine the uint16 value
  // 258 is appended as 2, 1.
  std::memcpy(raw, &value, sizeof(T));
  out.insert(out.end(), raw, raw + sizeof(T));
}

// Reads a Python integer as T and raises OverflowError, rather than wrapping, when it does not
// fit. Narrow types go through int64 first: for uint8, 255 passes while 256 and -1 are refused.
template <typename T>
T narrow_int(nb::handle leaf) {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return extract_i64(leaf);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    // uint64 needs its own reader, since values above the int64 maximum would not survive the
    // int64 route below.
    return extract_u64(leaf);
  } else {
    std::int64_t v = extract_i64(leaf);
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      raise_overflow_error("out of range integral type conversion attempted");
    return static_cast<T>(v);
  }
}

// Reduces a leaf to 0 or 1, trying it as a bool, then as an integer through `__index__`, then as a
// float. Later attempts run only when the earlier ones do not apply.
std::uint8_t bool_leaf(nb::handle leaf) {
  if (is_bool_like(leaf)) return truthy(leaf) ? 1 : 0;
  PyObject* index = PyNumber_Index(leaf.ptr());
  if (index) {
    nb::object owned = nb::steal(index);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    // On overflow the call returns -1 with `overflow` set and no exception, so 2**100 counts as
    // nonzero and gives 1. A plain -1 also gives 1; only a real error falls through.
    if (!(v == -1 && PyErr_Occurred())) return (v != 0 || overflow != 0) ? 1 : 0;
  }
  // A float has no `__index__`, so the TypeError from that attempt is cleared before the leaf is
  // read as a double. 0.5 and NaN give 1, while 0.0 and -0.0 give 0.
  PyErr_Clear();
  double f = extract_f64(leaf);
  return f == 0.0 ? 0 : 1;
}

void encode_leaf(Bytes& out, nb::handle leaf, DType dtype) {
  switch (dtype) {
    // Unspecified shares the float32 case, matching the default used by the other two encoders.
    case DType::Unspecified:
    case DType::Float32: append_le(out, static_cast<float>(extract_f64(leaf))); break;
    case DType::Float64: append_le(out, extract_f64(leaf)); break;
    case DType::Float16: append_le(out, korvex_spaces::f64_to_f16_bits(extract_f64(leaf))); break;
    case DType::Bool: out.push_back(bool_leaf(leaf)); break;
    case DType::Uint8: append_le(out, narrow_int<std::uint8_t>(leaf)); break;
    case DType::Uint16: append_le(out, narrow_int<std::uint16_t>(leaf)); break;
    case DType::Uint32: append_le(out, narrow_int<std::uint32_t>(leaf)); break;
    case DType::Uint64: append_le(out, narrow_int<std::uint64_t>(leaf)); break;
    case DType::Int8: append_le(out, narrow_int<std::int8_t>(leaf)); break;
    case DType::Int16: append_le(out, narrow_int<std::int16_t>(leaf)); break;
    case DType::Int32: append_le(out, narrow_int<std::int32_t>(leaf)); break;
    case DType::Int64: append_le(out, narrow_int<std::int64_t>(leaf)); break;
  }
}

// Flattens first and encodes afterwards. Nesting is lost on the way: [[1, 2], [3, 4]] and [1, 2,
// 3, 4] give the same bytes, and the shape comes from the spec. The vector owns its leaves, so
// temporaries made by `tolist` live until they are encoded.
Bytes neutral_leaf_bytes(nb::handle obj, const SpaceSpec& spec) {
  std::vector<nb::object> leaves;
  flatten_scalars(obj, leaves);
  Bytes out;
  out.reserve(leaves.size() * value_element_size(spec.dtype));
  for (const nb::object& leaf : leaves) encode_leaf(out, leaf, spec.dtype);
  return out;
}

// --- per-kind readers -------------------------------------------------------

// The first Discrete integer of the value being converted that did not fit 64
// bits, as the caller wrote it.
thread_local std::optional<std::string> g_oversized_discrete;

// Accepts a bool, an integer or a float with an integral value. An integer beyond 64 bits is not
// refused here: its text is kept, and it is then read as a double and saturated, so 2**70 becomes
// the int64 maximum and the conformance step judges it.
std::int64_t discrete_value(nb::handle raw) {
  nb::object obj = normalize_python_wrapper(raw);
  if (is_bool_like(obj)) return truthy(obj) ? 1 : 0;
  PyObject* index = PyNumber_Index(obj.ptr());
  if (index) {
    nb::object owned = nb::steal(index);
    long long v = PyLong_AsLongLong(index);
    // -1 is both a valid value and the error mark, so the error state has to be asked as well.
    if (!(v == -1 && PyErr_Occurred())) return static_cast<std::int64_t>(v);
    // Saturates below; a range error then names the integer as given.
    if (PyErr_ExceptionMatches(PyExc_OverflowError) && !g_oversized_discrete) {
      g_oversized_discrete = std::string(nb::str(owned).c_str());
    }
  }
  PyErr_Clear();
  double f = extract_f64(obj);
  // The finiteness test is needed because trunc leaves infinity unchanged. 3.0 is accepted as 3,
  // while 3.5, NaN and infinity reach the ValueError.
  if (std::isfinite(f) && f == std::trunc(f)) return korvex_spaces::saturating_f64_to_i64(f);
  raise_value_error("Discrete value must be an integer, got " + korvex_base::float_text(f));
}

SpaceValue dict_value(nb::handle raw, const SpaceSpec& spec, ValueBackend backend) {
  nb::object obj = normalize_python_wrapper(raw);
  if (!PyDict_Check(obj.ptr())) raise_not_instance(obj, "dict");
  const auto* d = spec.as_dict();
  korvex_spaces::ValueMap map;
  // The walk follows the spec's keys, not the dict's: a missing key raises KeyError, and extra
  // keys in the Python dict are ignored.
  for (std::size_t i = 0; i < d->keys.size() && i < d->spaces.size(); ++i) {
    const std::string& key = d->keys[i];
    // An owned reference keeps the entry alive while it is converted, since conversion may run
    // Python code that alters the dict.
    nb::object held = required_dict_entry(obj, key);
    // Children are converted without a conformance check; the check runs once, on the finished
    // value, from the outermost call.
    map.insert_or_assign(key, py_any_to_space_value_unchecked(held, d->spaces[i], backend));
  }
  return SpaceValue::dict(std::move(map));
}

SpaceValue tuple_value(nb::handle obj, const SpaceSpec& spec, ValueBackend backend) {
  if (!PyTuple_Check(obj.ptr()) && !PyList_Check(obj.ptr()))
    raise_type_error("Tuple space values must be a tuple or list");
  const auto& spaces = spec.as_tuple()->spaces;
  // A list is copied into a tuple, so the count checked below still holds, and the items stay
  // alive, if Python code run during conversion changes the list.
  nb::object items = check(PySequence_Tuple(obj.ptr()));
  const auto count = static_cast<std::size_t>(PyTuple_Size(items.ptr()));
  if (count != spaces.size())
    raise_value_error(fmt::format("Tuple space expected {} items, got {}", spaces.size(), count));
  korvex_spaces::ValueList values;
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    values.push_back(
        py_any_to_space_value_unchecked(PyTuple_GetItem(items.ptr(), static_cast<Py_ssize_t>(i)), spaces[i], backend));
  return SpaceValue::tuple(std::move(values));
}

}  // namespace

bool with_same_dtype_array(nb::handle obj, DType dtype,
                           const std::function<void(ByteSpan, std::span<const Py_ssize_t>)>& use) {
  // The type must match exactly. A subclass may change how its elements are to be read, so it is
  // left to the general path.
  if (Py_TYPE(obj.ptr()) != ndarray_type()) return false;
  Py_buffer view;
  // An array that is not C-contiguous refuses this request; that only means the fast path does not
  // apply, so the error is cleared.
  if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_ND) != 0) {
    PyErr_Clear();
    return false;
  }
  const bool matches = format_is(view.format, view.itemsize, dtype);
  try {
    if (matches) {
      // Both spans point into the held buffer and are valid only during the callback. A null shape
      // becomes an empty span.
      use(ByteSpan(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)),
          std::span<const Py_ssize_t>(view.shape, view.shape ? static_cast<std::size_t>(view.ndim) : 0));
    }
  } catch (...) {
    // The buffer is released before an exception from `use` travels on; otherwise the array would
    // stay locked by an export nobody ends.
    PyBuffer_Release(&view);
    throw;
  }
  PyBuffer_Release(&view);
  return matches;
}

SpaceValue box_leaf_value(Bytes bytes, const SpaceSpec& spec) {
  auto tensor = korvex_spaces::Tensor::from_vec(std::move(bytes), spec.shape, spec.dtype);
  // A batch that passed the multiple test in tensor_leaf_bytes is refused here, since a Box value
  // must fill its shape exactly once.
  if (!tensor) raise_value_error("invalid box value: " + korvex_spaces::to_string(tensor.error()));
  return SpaceValue::tensor(std::move(*tensor));
}

nb::object required_dict_entry(nb::handle dict, const std::string& key) {
  nb::str key_obj(key.data(), key.size());
  // This lookup keeps "not found" apart from a failure in hashing or comparing. Its result is
  // borrowed, so the return below takes a reference of its own.
  PyObject* entry = PyDict_GetItemWithError(dict.ptr(), key_obj.ptr());
  if (!entry) {
    if (PyErr_Occurred()) throw nb::python_error();
    raise_key_error("missing dict key '" + key + "'");
  }
  return nb::borrow(entry);
}

bool ValueBackend::prefers_numpy() const {
  // Tested first so that a caller who wants native values does not trigger a NumPy import.
  if (native_values) return false;
  if (numpy_module_or_null()) return true;
  PyErr_Clear();
  return false;
}

std::uint64_t spec_element_count(const korvex_spaces::Shape& dims) {
  // Starting from 1 gives a scalar space, with no dims, one element; [2, 3] gives 6 and [4, 0]
  // gives 0.
  std::uint64_t count = 1;
  for (std::int64_t d : dims) {
    // The sign is checked before the cast, as a negative dim would turn into a huge unsigned
    // count.
    if (d < 0) raise_value_error(fmt::format("negative shape dimension: {}", d));
    if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(d), &count))
      raise_runtime_error("internal error: space element count overflows 64 bits");
  }
  return count;
}

// Walks depth first and appends leaves in C order. The order of the tests matters: strings and
// objects with `tolist` also look iterable, so they are settled before the general iteration at
// the end.
void flatten_scalars(nb::handle obj, std::vector<nb::object>& out) {
  NestingGuard guard(kToValueWhere);
  PyObject* p = obj.ptr();
  if (PyDict_Check(p)) raise_type_error("array-like values cannot be dicts");
  // Iterating a one-character string yields that same string, so without this stop the recursion
  // would not end.
  if (PyBytes_Check(p) || PyUnicode_Check(p)) {
    out.push_back(nb::borrow(obj));
    return;
  }
  if (has_attr(obj, "tolist")) {
    // The result goes through the walk again because it may be a nested list or, for a
    // zero-dimensional array, a bare scalar.
    flatten_scalars(call_method0(obj, "tolist"), out);
    return;
  }
  if (PyList_Check(p)) {
    // The size is read again on each turn and the item is owned, because converting an item may
    // run Python code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_Size(p); ++i) {
      nb::object item = nb::borrow(PyList_GetItem(p, i));
      flatten_scalars(item, out);
    }
    return;
  }
  if (PyTuple_Check(p)) {
    for (Py_ssize_t i = 0; i < PyTuple_Size(p); ++i) flatten_scalars(PyTuple_GetItem(p, i), out);
    return;
  }
  if (has_attr(obj, "__iter__")) {
    PyObject* iter = PyObject_GetIter(p);
    if (!iter) {
      // Having `__iter__` does not ensure that iteration works; an object that refuses it is taken
      // as a single leaf.
      PyErr_Clear();
      out.push_back(nb::borrow(obj));
      return;
    }
    nb::object owned_iter = nb::steal(iter);
    PyObject* first = PyIter_Next(iter);
    if (!first) {
      // An iterable that yields nothing is itself the leaf.
      if (PyErr_Occurred()) throw nb::python_error();
      // This differs from an empty list or tuple, which adds no leaves: an empty set becomes a
      // leaf itself and is left for the encoder to judge.
      out.push_back(nb::borrow(obj));
      return;
    }
    // The first item was already drawn to detect emptiness, so it is flattened before the iterator
    // yields the rest.
    flatten_scalars(nb::steal(first), out);
    for_each_in_iterator(owned_iter, [&](nb::handle item) { flatten_scalars(item, out); });
    return;
  }
  out.push_back(nb::borrow(obj));
}

Bytes encode_array_like_value_with_backend(nb::handle obj, const SpaceSpec& spec, ValueBackend backend) {
  // Tensor objects are recognised before the backend is asked, so they take the same path with or
  // without NumPy.
  if (const korvex_spaces::Tensor* tensor = as_tensor(obj)) return tensor_leaf_bytes(*tensor, spec);
  if (backend.prefers_numpy()) return numpy_leaf_bytes(obj, spec);
  return neutral_leaf_bytes(obj, spec);
}

// Dispatches on the spec's type, not the object's, and comes back here for each child of a Dict or
// Tuple space. It does not reset the record of an oversized Discrete integer; that belongs to the
// outermost call.
SpaceValue py_any_to_space_value_unchecked(nb::handle obj, const SpaceSpec& spec, ValueBackend backend) {
  NestingGuard guard(kToValueWhere);
  switch (spec.type()) {
    case SpaceType::Unspecified: raise_value_error("space spec is missing");
    case SpaceType::Box: return box_leaf_value(encode_array_like_value_with_backend(obj, spec, backend), spec);
    case SpaceType::Discrete: return SpaceValue::discrete(discrete_value(obj));
    case SpaceType::MultiBinary: {
      Bytes bytes = encode_array_like_value_with_backend(obj, spec, backend);
      // Works byte by byte, so in a one-byte dtype a flag given as 7 is stored as 1.
      for (auto& b : bytes) b = b != 0 ? 1 : 0;
      return SpaceValue::multi_binary(std::move(bytes));
    }
    case SpaceType::MultiDiscrete: {
      Bytes bytes = encode_array_like_value_with_backend(obj, spec, backend);
      // The bytes must be decoded with the dtype they were encoded in, so Unspecified becomes
      // float32 here too.
      const DType dtype = spec.dtype == DType::Unspecified ? DType::Float32 : spec.dtype;
      auto scalars = korvex_spaces::decode_scalars(bytes, dtype);
      if (!scalars) raise_value_error(korvex_spaces::to_string(scalars.error()));
      std::vector<std::int64_t> values;
      values.reserve(scalars->size());
      for (const auto& s : *scalars) {
        if (s.is_bool())
          values.push_back(s.as_bool() ? 1 : 0);
        else if (s.is_int())
          values.push_back(s.as_int());
        else
          values.push_back(korvex_spaces::saturating_f64_to_i64(s.as_float()));
      }
      return SpaceValue::multi_discrete(std::move(values));
    }
    case SpaceType::Text: {
      nb::object text = normalize_python_wrapper(obj);
      if (!PyUnicode_Check(text.ptr())) raise_not_instance(text, "str");
      return SpaceValue::text(extract_str(text));
    }
    case SpaceType::Dict: return dict_value(obj, spec, backend);
    case SpaceType::Tuple: return tuple_value(obj, spec, backend);
  }
  // Reached only when the type holds none of the listed enumerators.
  raise_value_error("space spec is missing");
}

SpaceValue py_any_to_space_value_with_backend(nb::handle obj, const SpaceSpec& spec, ValueBackend backend) {
  // An earlier conversion on this thread may have thrown after recording an integer; without the
  // reset its text could show up in this call's error.
  g_oversized_discrete.reset();
  SpaceValue value = py_any_to_space_value_unchecked(obj, spec, backend);
  // The exchange hands the recorded text over and clears the thread's slot in one step.
  return conformed_value(std::move(value), spec, std::exchange(g_oversized_discrete, std::nullopt));
}

SpaceValue conformed_value(SpaceValue value, const SpaceSpec& spec, const std::optional<std::string>& oversized) {
  auto outcome = korvex_spaces::conform(spec, value);
  if (outcome.is_mismatch()) {
    std::string message = korvex_spaces::to_string(outcome.error);
    if (oversized) {
      // The saturated stand-in is not what the caller gave: name the given integer.
      for (std::int64_t limit : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
        // The replacement depends on the exact wording of the conformance message. For 2**70 given
        // to a Discrete space, "value 9223372036854775807 not in range" becomes "value
        // 1180591620717411303424 not in range". If the text is not found, the message stays as it
        // was.
        const std::string shown = fmt::format("value {} not in range", limit);
        if (auto at = message.find(shown); at != std::string::npos) {
          message.replace(at, shown.size(), fmt::format("value {} not in range", *oversized));
          break;
        }
      }
    }
    raise_value_error(message);
  }
  return value;
}

}  // namespace korvex_py
