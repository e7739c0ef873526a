// Dtype naming and dtype argument readers.
#include "korvex_py/spaces/dtypes.hpp"

#include <fmt/format.h>

#include "korvex_base/text.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

// Translates between the native dtype, the names and objects Python uses, and buffer format codes.
// An unspecified dtype counts as float32 for the name, the element size and the NumPy dtype, so
// these must stay in step. The name readers share one lookup and differ in case folding and in
// whether an unknown name raises.
std::string_view dtype_name(DType dtype) {
  return dtype == DType::Unspecified ? std::string_view("float32") : korvex_spaces::display_name(dtype);
}

std::size_t value_element_size(DType dtype) {
  return dtype == DType::Unspecified ? 4 : korvex_spaces::element_size(dtype);
}

DType parse_dtype_strict(std::string_view name) {
  if (auto d = korvex_spaces::dtype_from_name(name)) return *d;
  raise_value_error(fmt::format("unsupported tensor dtype {}", korvex_base::quoted(name)));
}

namespace {
// Folds A to Z only, whatever the locale; bytes of non-ASCII characters pass unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

DType parse_dtype(const std::optional<std::string>& name, DType fallback) {
  if (!name) return fallback;
  std::string lowered = ascii_lower(*name);
  if (auto d = korvex_spaces::dtype_from_name(lowered)) return *d;
  raise_value_error(fmt::format("unsupported dtype {}", korvex_base::quoted(lowered)));
}

DType extract_dtype(nb::handle obj) {
  std::string text;
  PyObject* name = PyObject_GetAttrString(obj.ptr(), "name");
  if (name && PyUnicode_Check(name)) {
    nb::object owned = nb::steal(name);
    text = extract_str(owned);
  } else {
    // `name` is null or not a str here. A failed lookup leaves an exception pending, which must be
    // cleared before the next Python call.
    Py_XDECREF(name);
    PyErr_Clear();
    text = extract_str(check(PyObject_Str(obj.ptr())));
  }
  return korvex_spaces::dtype_from_name(ascii_lower(text)).value_or(DType::Unspecified);
}

nb::object dtype_to_py(DType dtype) {
  nb::object numpy = numpy_module();
  std::string_view name = dtype_name(dtype);
  return numpy.attr("dtype")(nb::str(name.data(), name.size()));
}

const char* buffer_format(DType dtype) {
  // Ordered by enum code, with code 1 at index 0, so enum and table must change together.
  static constexpr const char* kFormats[] = {"?", "B", "H", "I", "Q", "b", "h", "i", "q", "e", "f", "d"};
  auto code = static_cast<int>(dtype);
  if (code < 1 || code > 12) return nullptr;
  return kFormats[code - 1];
}

}  // namespace korvex_py
