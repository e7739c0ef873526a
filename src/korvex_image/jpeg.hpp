// JPEG bytes from RGB pixels and pixels from JPEG bytes, on libjpeg-turbo.
// Codec failures come back as the codec's own message; nothing exits or
// jumps past the caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "korvex_image/decoded_frame.hpp"
#include "korvex_spaces/bytes.hpp"

namespace korvex_image {

// 8-bit RGB pixels (rows top to bottom) as a baseline JPEG at `quality`
// (1 to 100) with 4:2:0 chroma subsampling by 2 x 2 averaging, standard
// Huffman tables and a single sequential scan.
tl::expected<korvex_spaces::Bytes, std::string> encode_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                            std::uint32_t height, int quality);

enum class JpegOutput {
  Native,  // greyscale images give 1 channel, every other image 3 (RGB)
  Rgb,     // always 3 channels
};

// Decodes JPEG bytes (the format is fixed, never guessed). CMYK and YCCK
// images are converted to RGB. Images above `max_pixels`, or progressive
// ones with an unreasonable number of scans, are refused.
tl::expected<DecodedFrame, std::string> decode_jpeg(std::span<const std::uint8_t> bytes, JpegOutput output,
                                                    std::uint64_t max_pixels = kMaxDecodedPixels);

}  // namespace korvex_image
