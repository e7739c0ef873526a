// Building __all__ from the registration order kept by the module's dict.
#include "korvex_py/support/module_names.hpp"

#include <string_view>

#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

namespace {

bool set_by_import_machinery(std::string_view name) {
  for (std::string_view n : {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__path__",
                             "__cached__", "__builtins__", "__all__"}) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

void publish_registered_names(nb::module_& m) {
  // A module's dict keeps insertion order, which is the registration order.
  nb::handle dict = PyModule_GetDict(m.ptr());  // borrowed
  nb::list names;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key) || PyModule_Check(value)) continue;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (!text) throw nb::python_error();
    if (set_by_import_machinery(std::string_view(text, static_cast<std::size_t>(size)))) continue;
    names.append(nb::borrow(key));
  }
  m.attr("__all__") = names;
}

void shorten_class_names(nb::module_& m) {
  nb::handle dict = PyModule_GetDict(m.ptr());  // borrowed
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    if (!nb::type_check(value)) continue;
    // Not the dict itself that changes: iterating on is safe.
    nb::object name = nb::steal(PyObject_GetAttrString(value, "__name__"));
    if (!name.is_valid() || PyObject_SetAttrString(value, "__name__", name.ptr()) != 0) throw nb::python_error();
  }
}

}  // namespace korvex_py
