// Conversions of Python arguments into native values with the exception
// classes and texts the module shows: TypeError for a wrong type,
// OverflowError for an integer out of range, "Can't extract `str` to `Vec`"
// for a str where a sequence is read. The `arg_*` forms add the note
// "while processing '{name}'" naming the parameter.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

// Integer protocol (`__index__`); OverflowError outside the type's range.
std::int64_t extract_i64(nb::handle obj);
std::uint64_t extract_u64(nb::handle obj);
std::uint32_t extract_u32(nb::handle obj);
std::int32_t extract_i32(nb::handle obj);
std::uint8_t extract_u8(nb::handle obj);
// Float protocol (`__float__`, else `__index__`).
double extract_f64(nb::handle obj);
// A str (or subclass), as UTF-8.
std::string extract_str(nb::handle obj);
// True, False or a NumPy bool; ints are refused.
bool extract_bool(nb::handle obj);

// A sequence that is not a str, each item read with `item`.
template <typename T, typename Item>
std::vector<T> extract_vec(nb::handle obj, Item&& item);
void check_sequence_not_str(nb::handle obj);

inline std::vector<std::int64_t> extract_i64_vec(nb::handle obj) { return extract_vec<std::int64_t>(obj, extract_i64); }
inline std::vector<std::uint64_t> extract_u64_vec(nb::handle obj) {
  return extract_vec<std::uint64_t>(obj, extract_u64);
}

// Argument forms: the same conversions with the parameter note.
std::int64_t arg_i64(nb::handle obj, const char* name);
std::uint64_t arg_u64(nb::handle obj, const char* name);
std::uint32_t arg_u32(nb::handle obj, const char* name);
double arg_f64(nb::handle obj, const char* name);
std::string arg_str(nb::handle obj, const char* name);
std::optional<std::string> arg_opt_str(nb::handle obj, const char* name);
std::optional<bool> arg_opt_bool(nb::handle obj, const char* name);
std::vector<std::int64_t> arg_i64_vec(nb::handle obj, const char* name);
std::vector<std::uint64_t> arg_u64_vec(nb::handle obj, const char* name);

template <typename T, typename Item>
std::vector<T> extract_vec(nb::handle obj, Item&& item) {
  check_sequence_not_str(obj);
  Py_ssize_t size = PySequence_Size(obj.ptr());
  if (size < 0) PyErr_Clear();
  std::vector<T> out;
  if (size > 0) out.reserve(static_cast<std::size_t>(size));
  for_each_item(obj, [&](nb::handle value) { out.push_back(item(value)); });
  return out;
}

}  // namespace korvex_py
