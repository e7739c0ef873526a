/*
 * Translates between Python objects and the adapter layer's value tree by walking either side
 * recursively. Decoding picks a branch from the object's type and fills C++ lists and maps;
 * encoding visits the variant and builds new Python containers. The observation helpers run these
 * two converters over a dict's entries, and on decoding skip the entries whose key is not wanted.
 * A round trip can change types: a bool or int comes back as a float, a tuple as a list.
 */
#include "korvex_py/adapters/adapter_values.hpp"
#include "korvex_py/support/c_api.hpp"

#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "korvex_py/spaces/tensor.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

namespace apply = korvex_adapters::apply;
using apply::Value;

namespace {

constexpr std::string_view kUnsupported =
    "unsupported adapter value type; expected Tensor, str, bytes, number, list, tuple, or dict";

// Visits a dict's entries in its own order over a snapshot of its items, so
// keys and values stay alive whatever a conversion does to the dict.
template <typename Visit>
void for_each_dict_item(nb::handle dict, Visit&& visit) {
  nb::object items = check(PyDict_Items(dict.ptr()));
  const Py_ssize_t n = capi::list_size(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = capi::list_item(items.ptr(), i);
    visit(nb::handle(capi::tuple_item(pair, 0)), nb::handle(capi::tuple_item(pair, 1)));
  }
}

// The items are borrowed references, so the caller must keep the tuple alive for the whole loop.
// Each item goes back through decode_value: (1, [2, 3]) becomes a list of 1.0 and an inner list of
// 2.0 and 3.0.
Value decode_tuple(nb::handle tuple) {
  apply::ValueList items;
  const Py_ssize_t n = capi::tuple_size(tuple.ptr());
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) items.push_back(decode_value(capi::tuple_item(tuple.ptr(), i)));
  return Value::list(std::move(items));
}

}  // namespace

Value decode_value(nb::handle obj) {
  // One guard per level of recursion, held until that level returns. A list that contains itself
  // has no last level, and nothing else in this function would end the descent.
  NestingGuard guard(" while converting an adapter value");
  PyObject* o = obj.ptr();
  if (const korvex_spaces::Tensor* tensor = as_tensor(obj)) return Value::tensor(*tensor);
  if (PyUnicode_Check(o)) return Value::text(extract_str(obj));
  if (PyBytes_Check(o)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(capi::bytes_data(o));
    return Value::bytes(korvex_spaces::Bytes(data, data + capi::bytes_size(o)));
  }
  // bool is a subclass of int; it must be taken before the number row.
  if (PyBool_Check(o)) return Value::number(o == Py_True ? 1.0 : 0.0);
  if (PyLong_Check(o)) {
    const double v = PyLong_AsDouble(o);
    // -1.0 is both a valid result and the error marker, so the pending exception decides: the int
    // -1 passes, while 10**400 leaves as OverflowError. Large ints may round: 2**53 + 1 becomes
    // 2**53.
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return Value::number(v);
  }
  if (PyFloat_Check(o)) return Value::number(capi::float_value(o));
  if (PyDict_Check(o)) {
    apply::ValueMap entries;
    for_each_dict_item(obj, [&](nb::handle key, nb::handle item) {
      std::string text = extract_str(key);
      entries.insert_or_assign(std::move(text), decode_value(item));
    });
    return Value::map(std::move(entries));
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    // A tuple is immutable; a list is copied first so its items stay alive
    // whatever the conversion of one of them does to it.
    nb::object items = PyTuple_Check(o) ? nb::borrow(obj) : check(PySequence_Tuple(o));
    return decode_tuple(items);
  }
  raise_type_error(kUnsupported);
}

nb::object encode_value(const Value& value) {
  NestingGuard guard(" while converting an adapter value");
  return std::visit(
      [](const auto& v) -> nb::object {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, korvex_spaces::Tensor>) {
          return wrap_tensor(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // A null error handler means strict decoding, so text that is not valid UTF-8 raises
          // instead of being altered. The explicit size keeps embedded NUL characters.
          return check(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), nullptr));
        } else if constexpr (std::is_same_v<T, korvex_spaces::Bytes>) {
          return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                                 static_cast<Py_ssize_t>(v.size())));
        } else if constexpr (std::is_same_v<T, double>) {
          return check(PyFloat_FromDouble(v));
        } else if constexpr (std::is_same_v<T, apply::ValueList>) {
          nb::list out;
          for (const Value& item : v) out.append(encode_value(item));
          return std::move(out);
        } else {
          nb::dict out;
          for (const auto& [key, item] : v) out[nb::str(key.data(), key.size())] = encode_value(item);
          return std::move(out);
        }
      },
      value.value);
}

// A name in `keys` that the dict lacks is left out without an error, so the result can be smaller
// than `keys`. With keys "a" and "c", {"a": 1, "b": None} gives just a = 1.0; the None, which
// decode_value would reject, never reaches it.
apply::ObsMap decode_referenced_obs(nb::handle raw_obs, const std::set<std::string>& keys) {
  if (!PyDict_Check(raw_obs.ptr())) raise_not_instance(raw_obs, "dict");
  apply::ObsMap out;
  for_each_dict_item(raw_obs, [&](nb::handle key_obj, nb::handle item) {
    std::string key = extract_str(key_obj);
    if (keys.contains(key)) out.insert_or_assign(std::move(key), decode_value(item));
  });
  return out;
}

// The dict is new on each call, so a callable that adds or removes keys does not change
// `observation`.
nb::dict encode_obs_map(const apply::ObsMap& observation) {
  nb::dict out;
  for (const auto& [key, value] : observation) out[nb::str(key.data(), key.size())] = encode_value(value);
  return out;
}

nb::list path_segments_to_py(const korvex_adapters::NodePath& path) {
  nb::list out;
  for (const korvex_adapters::PathSeg& seg : path.segments()) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
      out.append(nb::str(key->data(), key->size()));
    } else {
      // Converted as unsigned, so a position above 2**63 - 1 does not turn negative. A path of key
      // "a" then position 2 yields ["a", 2].
      out.append(check(PyLong_FromUnsignedLongLong(std::get<std::uint64_t>(seg))));
    }
  }
  return out;
}

}  // namespace korvex_py
