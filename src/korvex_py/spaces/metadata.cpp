// Metadata <-> Python conversion rules: bool before int, ints beyond 64 bits
// as floats, enumeration members by value or name.
#include "korvex_py/spaces/metadata.hpp"

#include <nanobind/stl/string.h>

#include <string>

#include "korvex_py/support/args.hpp"
#include "korvex_py/support/normalization.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

using korvex_spaces::Bytes;
using korvex_spaces::MetaList;
using korvex_spaces::MetaMap;
using korvex_spaces::MetaValue;

namespace {

// Both strings are passed to NestingGuard, one for each direction of conversion, so each direction
// describes its own work when nesting runs too deep.
constexpr const char* kToMetaWhere = " while converting a value to metadata";
constexpr const char* kFromMetaWhere = " while converting metadata to Python";

// Fills `out` entry by entry, so a failure midway leaves the earlier entries in it. Both callers
// pass a local map that the exception discards, which is what makes a conversion all or nothing.
void insert_dict_items(nb::handle dict, MetaMap& out) {
  // A snapshot of the items: value conversion may run Python code that
  // changes the dict.
  nb::object items = check(PyDict_Items(dict.ptr()));
  Py_ssize_t n = PyList_Size(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Borrowed references suffice here: the snapshot list keeps each pair alive, and the pair
    // keeps its key and value alive even if the dict drops them meanwhile.
    nb::handle pair = PyList_GetItem(items.ptr(), i);
    nb::handle key = PyTuple_GetItem(pair.ptr(), 0);
    nb::handle value = PyTuple_GetItem(pair.ptr(), 1);
    // The key is converted first, so a key that is refused stops the work before any Python code
    // of its value runs.
    std::string key_text = extract_str(key);
    out.insert_or_assign(std::move(key_text), py_any_to_meta_value(value));
  }
}

MetaList convert_sequence(nb::handle seq) {
  MetaList out;
  if (PyList_Check(seq.ptr())) {
    // The size is read again on each pass and the item is held by an owned reference, because
    // converting an item can run Python code that shrinks or changes this same list. A tuple
    // cannot change, so the other branch reads its size once.
    for (Py_ssize_t i = 0; i < PyList_Size(seq.ptr()); ++i) {
      nb::object item = nb::borrow(PyList_GetItem(seq.ptr(), i));
      out.push_back(py_any_to_meta_value(item));
    }
  } else {
    Py_ssize_t n = PyTuple_Size(seq.ptr());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(py_any_to_meta_value(PyTuple_GetItem(seq.ptr(), i)));
  }
  return out;
}

// Accepts ints and objects with `__index__`. Returns false with the Python error cleared when
// there is no index or it does not fit in 64 signed bits, leaving the caller free to try a float.
bool try_int(nb::handle obj, std::int64_t& out) {
  PyObject* index = PyNumber_Index(obj.ptr());
  if (!index) {
    PyErr_Clear();
    return false;
  }
  long long v = PyLong_AsLongLong(index);
  Py_DECREF(index);
  // -1 is both a legal result and the error marker, so only a pending error tells an overflow from
  // a real -1.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = static_cast<std::int64_t>(v);
  return true;
}

// A str is refused here, so "1.5" stays text. An int too large for a double, such as 10**400, also
// gives false, with the error cleared.
bool try_float(nb::handle obj, double& out) {
  double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = v;
  return true;
}

// Reads `obj.name` when present (errors of the read are passed on); an
// absent attribute gives a null object.
nb::object optional_attr(nb::handle obj, const char* name) {
  if (!has_attr(obj, name)) return {};
  return check(PyObject_GetAttrString(obj.ptr(), name));
}

}  // namespace

// The order of the tests decides the result, since many objects would pass several of them.
// Containers come back here for each item, and every level holds its own NestingGuard, which is
// what ends a list that contains itself.
MetaValue py_any_to_meta_value(nb::handle raw) {
  NestingGuard guard(kToMetaWhere);
  nb::object obj = normalize_python_wrapper(raw);
  PyObject* p = obj.ptr();
  if (p == Py_None) return MetaValue::null();
  if (PyBytes_Check(p)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(p));
    return MetaValue::bytes(Bytes(data, data + PyBytes_Size(p)));
  }
  if (PyDict_Check(p)) {
    MetaMap map;
    insert_dict_items(obj, map);
    return MetaValue::map(std::move(map));
  }
  if (PyList_Check(p) || PyTuple_Check(p)) return MetaValue::list(convert_sequence(obj));
  // Must come before try_int: a Python bool has `__index__`, so True would otherwise be stored as
  // the integer 1.
  if (is_bool_like(obj)) {
    int truth = PyObject_IsTrue(p);
    if (truth < 0) throw nb::python_error();
    return MetaValue::boolean(truth != 0);
  }
  // 2**63 - 1 is stored as an integer, while 2**63 overflows try_int and becomes the float
  // 9223372036854775808.0. A float such as 3.0 has no `__index__` and so stays a float.
  if (std::int64_t i = 0; try_int(obj, i)) return MetaValue::integer(i);
  if (double f = 0; try_float(obj, f)) return MetaValue::number(f);
  if (PyUnicode_Check(p)) return MetaValue::text(extract_str(obj));

  // An object whose `value` is itself is skipped, since following it would only use up the nesting
  // budget.
  if (nb::object value = optional_attr(obj, "value"); value.is_valid() && !value.is(obj)) {
    try {
      return py_any_to_meta_value(value);
    } catch (nb::python_error& e) {
      // The attribute did not convert; an exhausted nesting budget is not a
      // conversion failure and stays raised.
      if (e.matches(PyExc_RecursionError)) throw;
    }
  }
  // Reached when `value` is absent or did not convert: a member named RED whose value is a bare
  // object() becomes the text "RED".
  if (nb::object name = optional_attr(obj, "name"); name.is_valid() && !name.is(obj) && PyUnicode_Check(name.ptr()))
    return MetaValue::text(extract_str(name));

  raise_type_error("value of type '" + py_type_name(obj) +
                   "' is not supported in Korvex metadata; pass the dict through korvex.sanitize_metadata(...) to "
                   "stringify unsupported values");
}

MetaMap py_any_to_meta_map(nb::handle raw) {
  NestingGuard guard(kToMetaWhere);
  nb::object obj = normalize_python_wrapper(raw);
  if (!PyDict_Check(obj.ptr())) raise_not_instance(obj, "dict");
  MetaMap map;
  insert_dict_items(obj, map);
  return map;
}

// None and an empty dict stay distinct: None gives no map, {} gives a map without entries.
std::optional<MetaMap> py_info_to_meta_map(nb::handle info) {
  if (info.is_none()) return std::nullopt;
  return py_any_to_meta_map(info);
}

// Calls meta_value_to_py for each value, which calls back here for a nested map, so both functions
// hold a guard.
nb::dict meta_map_to_pydict(const MetaMap& map) {
  NestingGuard guard(kFromMetaWhere);
  nb::dict out;
  for (const auto& [key, value] : map) out[nb::str(key.data(), key.size())] = meta_value_to_py(value);
  return out;
}

nb::object meta_value_to_py(const MetaValue& value) {
  NestingGuard guard(kFromMetaWhere);
  switch (value.kind()) {
    case MetaValue::Kind::Null: return nb::none();
    case MetaValue::Kind::Bool: return nb::bool_(*value.as_bool());
    case MetaValue::Kind::Int: return nb::int_(*value.as_int());
    case MetaValue::Kind::Float: return nb::float_(*value.as_float());
    case MetaValue::Kind::Text: {
      const std::string& s = *value.as_text();
      return nb::str(s.data(), s.size());
    }
    case MetaValue::Kind::Bytes: {
      const Bytes& b = *value.as_bytes();
      return nb::bytes(b.data(), b.size());
    }
    case MetaValue::Kind::List: {
      nb::list out;
      for (const MetaValue& item : *value.as_list()) out.append(meta_value_to_py(item));
      return out;
    }
    case MetaValue::Kind::Map: return meta_map_to_pydict(*value.as_map());
  }
  // Reached only if the kind is none of the enumerators handled above.
  return nb::none();
}

}  // namespace korvex_py
