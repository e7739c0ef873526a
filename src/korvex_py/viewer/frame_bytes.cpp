// PyBuffer_ToContiguous does the C-order gather for strided exports.
#include "korvex_py/viewer/frame_bytes.hpp"

#include <string_view>

#include <fmt/format.h>

#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

namespace {

bool is_uint8_format(const char* format) {
  if (format == nullptr) return true;  // no format means unsigned bytes
  std::string_view f(format);
  // At most one byte-order prefix is dropped, so "<B" and "|B" pass, while "b" (signed) and "?"
  // are refused.
  if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<' || f[0] == '>' || f[0] == '!' || f[0] == '|'))
    f.remove_prefix(1);
  return f == "B";
}

// Takes over one successful PyObject_GetBuffer and releases it on every way out, exceptions
// included; being non-copyable keeps the release to one.
class BufferView {
 public:
  explicit BufferView(Py_buffer view) : view_(view) {}
  ~BufferView() { PyBuffer_Release(&view_); }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  Py_buffer& get() { return view_; }

 private:
  Py_buffer view_;
};

std::vector<std::uint8_t> contiguous_copy(Py_buffer& view) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(view.len));
  // An empty export skips the call, since the data pointer of an empty vector may be null.
  if (view.len > 0 && PyBuffer_ToContiguous(out.data(), &view, view.len, 'C') != 0) throw nb::python_error();
  return out;
}

}  // namespace

Uint8Buffer uint8_buffer(nb::handle obj) {
  Py_buffer raw{};
  if (PyObject_GetBuffer(obj.ptr(), &raw, PyBUF_RECORDS_RO) != 0) throw nb::python_error();
  // Must stay declared after raw: simple exporters such as bytes point shape and strides into the
  // Py_buffer they filled, which the copied struct still refers to.
  BufferView view(raw);
  if (view.get().itemsize != 1 || !is_uint8_format(view.get().format)) {
    raise_buffer_error(fmt::format("buffer items must be unsigned 8-bit integers (format 'B'), got format '{}'",
                                   view.get().format ? view.get().format : "B"));
  }
  Uint8Buffer out;
  out.bytes = contiguous_copy(view.get());
  // A strided 2x4x3 view gives 24 bytes and shape {2, 4, 3}; a zero-dimensional export adds no
  // entry.
  for (int i = 0; i < view.get().ndim; ++i) out.shape.push_back(static_cast<std::size_t>(view.get().shape[i]));
  return out;
}

std::optional<std::vector<std::uint8_t>> try_uint8_buffer_bytes(nb::handle obj) {
  if (!PyObject_CheckBuffer(obj.ptr())) return std::nullopt;
  Py_buffer raw{};
  if (PyObject_GetBuffer(obj.ptr(), &raw, PyBUF_RECORDS_RO) != 0) {
    // The refusal becomes an empty result, so no Python error may stay set; frame_argument then
    // reads the object element by element.
    PyErr_Clear();
    return std::nullopt;
  }
  BufferView view(raw);
  if (view.get().itemsize != 1 || !is_uint8_format(view.get().format)) return std::nullopt;
  return contiguous_copy(view.get());
}

}  // namespace korvex_py
