// Wrapper unwrapping shared by the value codec and the metadata conversion.
#include "korvex_py/support/normalization.hpp"

#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

nb::object normalize_python_wrapper(nb::handle obj) {
  // The built-in types have none of the three methods; infos and actions are
  // mostly these, so they skip the lookups.
  PyObject* p = obj.ptr();
  if (p == Py_None || PyDict_CheckExact(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyBool_Check(p) ||
      PyUnicode_CheckExact(p) || PyList_CheckExact(p) || PyTuple_CheckExact(p) || PyBytes_CheckExact(p))
    return nb::borrow(obj);
  if (has_attr(obj, "_asdict")) return call_method0(obj, "_asdict");
  if (has_attr(obj, "tolist")) return call_method0(obj, "tolist");
  if (has_attr(obj, "item")) return call_method0(obj, "item");
  return nb::borrow(obj);
}

bool is_bool_like(nb::handle obj) {
  if (PyBool_Check(obj.ptr())) return true;
  nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
  std::string name = py_type_name(obj);
  if (name != "bool_" && name != "bool") return false;
  PyObject* module = PyObject_GetAttrString(type.ptr(), "__module__");
  if (!module) {
    PyErr_Clear();
    return false;
  }
  nb::object owned = nb::steal(module);
  const char* text = PyUnicode_Check(module) ? PyUnicode_AsUTF8AndSize(module, nullptr) : nullptr;
  if (!text) PyErr_Clear();
  return text && std::string_view(text) == "numpy";
}

}  // namespace korvex_py
