// PNG images of rendered frames: 8-bit grey, RGB and RGBA pixels to PNG bytes
// and back, and the frame layouts renderers hand out (HWC, CHW, HW) mapped to
// those pixels. libpng underneath; nothing here touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_image/decoded_frame.hpp"
#include "korvex_spaces/bytes.hpp"
#include "korvex_spaces/tensor.hpp"

namespace korvex_image {

// Planar (C, H, W) bytes as interleaved (H, W, C) pixels.
korvex_spaces::Bytes chw_to_hwc(std::span<const std::uint8_t> planar, std::size_t channels, std::size_t height,
                                std::size_t width);

// 8-bit grey (1 channel), RGB (3) or RGBA (4) pixels, rows top to bottom, as a
// PNG with fast compression and adaptive filtering; the encoder's message on
// failure.
tl::expected<korvex_spaces::Bytes, std::string> encode_png(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                           std::uint32_t height, std::uint32_t channels);

// A uint8 frame of the given shape as PNG, read by shape: (H, W) grey,
// (H, W, 3|4) RGB(A), (3|4, H, W) planar RGB(A). Any other shape is no frame
// (none). Fails with "image dimensions exceed the PNG limits", "frame bytes
// do not match its shape" or the encoder's message.
tl::expected<std::optional<korvex_spaces::Bytes>, std::string> encode_frame_png(
    std::span<const std::uint64_t> shape, std::span<const std::uint8_t> bytes);

enum class PngOutput {
  // 8-bit grey, RGB and RGBA images keep their layout; every other pixel
  // type (grey with alpha, palette with transparency, 16-bit) becomes 8-bit
  // RGBA; palette images without transparency become RGB.
  Frame,
  // Every image keeps its channels at 8 bits: grey 1, grey with alpha 2,
  // RGB and palette 3, RGBA 4; a tRNS chunk adds an alpha channel.
  Native,
};

// Decodes PNG bytes (the format is fixed, never guessed). Images above
// `max_pixels` are refused from their header. The decoder's text on failure.
tl::expected<DecodedFrame, std::string> decode_png(std::span<const std::uint8_t> bytes,
                                                   PngOutput output = PngOutput::Frame,
                                                   std::uint64_t max_pixels = kMaxDecodedPixels);

// The decoded frame as a uint8 tensor of shape (H, W), (H, W, 3) or (H, W, 4).
tl::expected<korvex_spaces::Tensor, std::string> decode_png_tensor(std::span<const std::uint8_t> bytes);

}  // namespace korvex_image
