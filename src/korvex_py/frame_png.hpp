// Rendered frames of served Python environments as PNG images: what render()
// returned (an image array, or None) becomes PNG bytes, or no frame when the
// array is not an image.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "korvex_spaces/bytes.hpp"

namespace korvex_py {

namespace nb = nanobind;

// Planar (C, H, W) bytes as interleaved (H, W, C) pixels.
korvex_spaces::Bytes chw_to_hwc(std::span<const std::uint8_t> planar, std::size_t channels, std::size_t height,
                                std::size_t width);

// 8-bit grey (1 channel), RGB (3) or RGBA (4) pixels, rows top to bottom, as a
// PNG with fast compression and adaptive filtering; the encoder's message on
// failure.
tl::expected<korvex_spaces::Bytes, std::string> encode_png(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                           std::uint32_t height, std::uint32_t channels);

// None gives no frame. Otherwise the frame (anything NumPy can make an array
// of) is cast to uint8 and read by shape: (H, W) grey, (H, W, 3|4) RGB(A),
// (3|4, H, W) planar RGB(A); any other shape gives no frame. An encoder
// failure raises RuntimeError with its message. The caller holds the
// interpreter lock.
std::optional<korvex_spaces::Bytes> encode_render_png(nb::handle frame);

}  // namespace korvex_py
