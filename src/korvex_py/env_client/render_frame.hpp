// A rendered frame as the clients hand it to Python: the PNG bytes of the
// reply decoded into a uint8 Tensor.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>

namespace korvex_py {

namespace nb = nanobind;

// A frame's PNG bytes as a uint8 Tensor of shape (H, W), (H, W, 3) or
// (H, W, 4); RuntimeError with the decoder's text when they are not a
// decodable PNG.
nb::object decode_render_frame(std::span<const std::uint8_t> bytes);

}  // namespace korvex_py
