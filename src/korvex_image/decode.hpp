// Encoded image bytes of either supported format (PNG, JPEG), the format
// recognised from the leading bytes, decoded to 8-bit pixels with the
// image's own channels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "korvex_image/decoded_frame.hpp"

namespace korvex_image {

enum class ImageFormat { Png, Jpeg };

// The format the bytes start with, or none.
std::optional<ImageFormat> sniff_format(std::span<const std::uint8_t> bytes);

// Grey 1 channel, grey with alpha 2, RGB (palette, CMYK) 3, RGBA 4; 16-bit
// samples scaled to 8 bits. The codec's text on failure.
tl::expected<DecodedFrame, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                     std::uint64_t max_pixels = kMaxDecodedPixels);

}  // namespace korvex_image
