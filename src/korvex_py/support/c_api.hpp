// The few CPython calls whose fast form is a macro or a function outside the
// stable ABI. A version-specific build (3.10, 3.11) reads the objects as the
// macros do; the stable-ABI build (3.12 on, one extension for every later
// version) calls the functions the stable ABI exports, and takes a newer
// interpreter's function where it finds one at load time.
#pragma once

#include <nanobind/nanobind.h>

#if defined(Py_LIMITED_API)
extern "C" {
// Public in every version, outside the stable ABI's list only because it
// reads the interpreter's own state; exported since 3.4.
PyAPI_FUNC(int) PyGILState_Check(void);
// 3.13's, looked up at load time: null on 3.12 (weak references).
PyAPI_FUNC(int) PyObject_GetOptionalAttr(PyObject*, PyObject*, PyObject**) __attribute__((weak));
}
#endif

namespace korvex_py::capi {

inline Py_ssize_t list_size(PyObject* list) {
#if defined(Py_LIMITED_API)
  return PyList_Size(list);
#else
  return PyList_GET_SIZE(list);
#endif
}

// Borrowed, as PyList_GET_ITEM's.
inline PyObject* list_item(PyObject* list, Py_ssize_t i) {
#if defined(Py_LIMITED_API)
  return PyList_GetItem(list, i);
#else
  return PyList_GET_ITEM(list, i);
#endif
}

inline Py_ssize_t tuple_size(PyObject* tuple) {
#if defined(Py_LIMITED_API)
  return PyTuple_Size(tuple);
#else
  return PyTuple_GET_SIZE(tuple);
#endif
}

// Borrowed, as PyTuple_GET_ITEM's.
inline PyObject* tuple_item(PyObject* tuple, Py_ssize_t i) {
#if defined(Py_LIMITED_API)
  return PyTuple_GetItem(tuple, i);
#else
  return PyTuple_GET_ITEM(tuple, i);
#endif
}

// Steals `item`, into a tuple just made.
inline void tuple_fill(PyObject* tuple, Py_ssize_t i, PyObject* item) {
#if defined(Py_LIMITED_API)
  (void)PyTuple_SetItem(tuple, i, item);
#else
  PyTuple_SET_ITEM(tuple, i, item);
#endif
}

inline const char* bytes_data(PyObject* bytes) {
#if defined(Py_LIMITED_API)
  return PyBytes_AsString(bytes);
#else
  return PyBytes_AS_STRING(bytes);
#endif
}

inline Py_ssize_t bytes_size(PyObject* bytes) {
#if defined(Py_LIMITED_API)
  return PyBytes_Size(bytes);
#else
  return PyBytes_GET_SIZE(bytes);
#endif
}

// Of an object PyFloat_Check accepts.
inline double float_value(PyObject* number) {
#if defined(Py_LIMITED_API)
  return PyFloat_AsDouble(number);
#else
  return PyFloat_AS_DOUBLE(number);
#endif
}

// New reference, or null with an exception set.
inline PyObject* call_one(PyObject* callable, PyObject* arg) {
#if defined(Py_LIMITED_API)
  // The slot ahead of the arguments is the callee's to use (a bound
  // method puts its instance there), as PyObject_CallOneArg allows it.
  PyObject* args[2] = {nullptr, arg};
  return PyObject_Vectorcall(callable, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
#else
  return PyObject_CallOneArg(callable, arg);
#endif
}

// `object.name(arg)`: new reference, or null with an exception set.
inline PyObject* call_method_one(PyObject* object, PyObject* name, PyObject* arg) {
#if defined(Py_LIMITED_API)
  PyObject* args[2] = {object, arg};
  return PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
#else
  return PyObject_CallMethodOneArg(object, name, arg);
#endif
}

// Whether the calling thread holds the interpreter lock.
inline bool gil_held() { return PyGILState_Check() != 0; }

// 1 with `*value` set (a new reference), 0 where `object` has no `name`, -1
// with an exception set; a missing attribute builds no AttributeError where
// the interpreter can say so (3.11: its own lookup; 3.13 on: the public one).
inline int optional_attr(PyObject* object, PyObject* name, PyObject** value) {
#if !defined(Py_LIMITED_API) && PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttr(object, name, value);
#elif !defined(Py_LIMITED_API)
  return _PyObject_LookupAttr(object, name, value);
#else
  if (PyObject_GetOptionalAttr) return PyObject_GetOptionalAttr(object, name, value);
  *value = PyObject_GetAttr(object, name);
  if (*value) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
#endif
}

}  // namespace korvex_py::capi
