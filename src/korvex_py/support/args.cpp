// Argument conversions with the module's own exception texts.
#include "korvex_py/support/args.hpp"

#include <limits>

#include "korvex_py/support/normalization.hpp"

namespace korvex_py {

// Turns Python arguments into native values, reporting each failure as a thrown Python exception.
// The narrower integer readers go through the 64-bit ones and then check their own range, so a
// value can be refused at either stage. The arg_* forms run the matching extract_* inside
// with_param_note, so that a failure names the parameter.
std::int64_t extract_i64(nb::handle obj) {
  // PyNumber_Index accepts ints and objects with __index__ but refuses floats, so 1.5 raises
  // TypeError instead of being truncated.
  nb::object index = check(PyNumber_Index(obj.ptr()));
  long long v = PyLong_AsLongLong(index.ptr());
  // -1 is both a valid result and the error marker; only a pending exception tells them apart.
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return static_cast<std::int64_t>(v);
}

std::uint64_t extract_u64(nb::handle obj) {
  nb::object index = check(PyNumber_Index(obj.ptr()));
  unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  // The error marker equals 2^64 - 1, itself a valid value, so the pending exception decides here
  // too.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return static_cast<std::uint64_t>(v);
}

// A negative number already fails in extract_u64 with the interpreter's own text; this check
// catches values such as 4294967296.
std::uint32_t extract_u32(nb::handle obj) {
  std::uint64_t v = extract_u64(obj);
  if (v > std::numeric_limits<std::uint32_t>::max()) raise_overflow_error("out of range integral type conversion attempted");
  return static_cast<std::uint32_t>(v);
}

std::int32_t extract_i32(nb::handle obj) {
  std::int64_t v = extract_i64(obj);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    raise_overflow_error("out of range integral type conversion attempted");
  return static_cast<std::int32_t>(v);
}

// Reads through the signed form, so -1 and 256 both reach the check here and get the same message.
std::uint8_t extract_u8(nb::handle obj) {
  std::int64_t v = extract_i64(obj);
  if (v < 0 || v > 255) raise_overflow_error("out of range integral type conversion attempted");
  return static_cast<std::uint8_t>(v);
}

// As with the integers, -1.0 is an error only when an exception is pending.
double extract_f64(nb::handle obj) {
  double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

std::string extract_str(nb::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) raise_not_instance(obj, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (!data) throw nb::python_error();
  // The UTF-8 buffer belongs to the str object, so it is copied; passing the size keeps embedded
  // null characters.
  return std::string(data, static_cast<std::size_t>(size));
}

bool extract_bool(nb::handle obj) {
  // The type test has to precede PyObject_IsTrue, which would accept nearly any object, such as 2
  // or a list.
  if (!is_bool_like(obj)) raise_not_instance(obj, "bool");
  int truth = PyObject_IsTrue(obj.ptr());
  if (truth < 0) throw nb::python_error();
  return truth != 0;
}

void check_sequence_not_str(nb::handle obj) {
  // A str also passes PySequence_Check, so it must be refused first or it would be read character
  // by character.
  if (PyUnicode_Check(obj.ptr())) raise_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj.ptr())) raise_not_instance(obj, "Sequence");
}

std::int64_t arg_i64(nb::handle obj, const char* name) {
  return with_param_note(name, [&] { return extract_i64(obj); });
}

std::uint64_t arg_u64(nb::handle obj, const char* name) {
  return with_param_note(name, [&] { return extract_u64(obj); });
}

std::uint32_t arg_u32(nb::handle obj, const char* name) {
  return with_param_note(name, [&] { return extract_u32(obj); });
}

double arg_f64(nb::handle obj, const char* name) {
  return with_param_note(name, [&] { return extract_f64(obj); });
}

std::string arg_str(nb::handle obj, const char* name) {
  return with_param_note(name, [&] { return extract_str(obj); });
}

// None maps to an empty optional before any conversion. arg_str adds the parameter note itself, so
// it is not wrapped again here.
std::optional<std::string> arg_opt_str(nb::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return arg_str(obj, name);
}

std::optional<bool> arg_opt_bool(nb::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return with_param_note(name, [&] { return extract_bool(obj); });
}

// The whole read runs inside the note, so a bad item is also reported under the parameter's name.
std::vector<std::int64_t> arg_i64_vec(nb::handle obj, const char* name) {
  return with_param_note(name, [&] { return extract_i64_vec(obj); });
}

std::vector<std::uint64_t> arg_u64_vec(nb::handle obj, const char* name) {
  return with_param_note(name, [&] { return extract_u64_vec(obj); });
}

}  // namespace korvex_py
