// Render results of served Python environments as PNG frames.
#include "korvex_py/env_server/render_output.hpp"
#include "korvex_py/support/c_api.hpp"

#include <cstdint>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "korvex_image/png.hpp"
#include "korvex_base/text.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

// Turns whatever render() returned into PNG bytes by way of a uint8 NumPy array, and decides which
// render modes can be served that way. Python failures along the path surface as Python
// exceptions, whereas a missing frame is an empty optional, so callers must tell the two apart.
std::optional<korvex_spaces::Bytes> encode_render_png(nb::handle frame) {
  if (frame.is_none()) return std::nullopt;
  nb::object numpy = numpy_module();
  nb::object array = has_attr(frame, "tobytes") && has_attr(frame, "shape")
                         ? nb::borrow(frame)
                         : check(capi::call_one(nb::getattr(numpy, "array").ptr(), frame.ptr()));
  // Values are cast, not scaled: a float frame in [0, 1] is nearly black.
  nb::object pixels = check(PyObject_CallMethod(array.ptr(), "astype", "s", "uint8"));
  std::vector<std::uint64_t> shape = extract_u64_vec(nb::getattr(pixels, "shape"));
  // For a NumPy array this copies the pixels in row-major order, so a strided or transposed view
  // still matches its shape.
  nb::object raw = call_method0(pixels, "tobytes");
  if (!PyBytes_Check(raw.ptr())) raise_not_instance(raw, "bytes");
  // The span borrows the memory of raw, which must stay alive until the encoder returns.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(capi::bytes_data(raw.ptr())),
                                      static_cast<std::size_t>(capi::bytes_size(raw.ptr())));
  auto png = korvex_image::encode_frame_png(shape, bytes);
  if (!png) raise_runtime_error(png.error());
  return std::move(*png);
}

// Only the "_list" suffix and the exact "ansi" are rejected: "rgb_array_list" gives false, while
// "rgb_array" and "human" give true.
bool render_mode_serves_frames(std::string_view mode) {
  return mode != "ansi" && !mode.ends_with("_list");
}

std::string unsupported_render_mode_text(std::string_view mode) {
  return fmt::format("render mode {} is not supported: a served environment renders image frames (render_mode "
                     "\"rgb_array\")",
                     korvex_base::quoted(mode));
}

std::string text_render_text(std::string_view mode) {
  return fmt::format("render() returned text under render mode {}: a served environment renders image frames "
                     "(render_mode \"rgb_array\")",
                     korvex_base::quoted(mode));
}

}  // namespace korvex_py
