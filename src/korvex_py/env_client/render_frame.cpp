// Decoding a rendered frame into a Tensor.
#include "korvex_py/env_client/render_frame.hpp"

#include <utility>

#include "korvex_image/png.hpp"
#include "korvex_py/spaces/tensor.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

nb::object decode_render_frame(std::span<const std::uint8_t> bytes) {
  auto tensor = korvex_image::decode_png_tensor(bytes);
  if (!tensor) raise_runtime_error(tensor.error());
  return wrap_tensor(std::move(*tensor));
}

}  // namespace korvex_py
