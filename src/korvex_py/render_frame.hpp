// Frames rendered by a remote environment come as PNG images; the clients
// hand them to Python as uint8 Tensors of shape (H, W), (H, W, 3) or (H, W, 4).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace korvex_py {

namespace nb = nanobind;

// Decoded pixels, rows top to bottom, channels interleaved.
struct DecodedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;  // 1 grey, 3 RGB, 4 RGBA
  std::vector<std::uint8_t> pixels;
};

// Decodes PNG bytes (the format is fixed, never guessed). 8-bit grey, RGB and
// RGBA images keep their layout; every other pixel type (grey with alpha,
// palette with transparency, 16-bit) becomes 8-bit RGBA; palette images
// without transparency become RGB. The decoder's text on failure.
tl::expected<DecodedFrame, std::string> decode_png(std::span<const std::uint8_t> bytes);

// The decoded frame as a new uint8 Tensor object; RuntimeError with the
// decoder's text when the bytes are not a decodable PNG. Interpreter lock held.
nb::object decode_render_frame(std::span<const std::uint8_t> bytes);

}  // namespace korvex_py
